/*
 * Checks the text TranscriptGetTool returns: its header, paging, time and speaker filters, and
 * error messages. The table test runs on the shared library in both zones through expectTable,
 * with the constants below as building blocks of the expected text. The other two tests add a
 * meeting of their own through fixture.context.db, then make the tool from fixture.provider, which
 * returns that same context. They look for fragments of the answer instead of comparing it whole.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

// M1 is headed by its summary's headline, not by the title "Weekly sync" it was inserted with.
const std::string kM1Head =
    "`3A074B9A` Pricing plan approved \u2014 {M1} \u00b7 42m05s \u00b7 {tz}\n"
    "Speakers: \u6211 (you), Anna, \u53d1\u8a00\u4eba 1";
// M2 has no summary, so its own title heads the answer. {M2} is the time it was added; the earlier
// recording time does not appear.
const std::string kM2Head = "`7C1D2E3F` Pricing review \u2014 {M2} \u00b7 1m05s \u00b7 {tz}\nSpeakers: Speaker 1";
const std::string kOpening = "[00:00] \u6211: Let's start with pricing.";
// The line break and tab of the recognised text print as blanks; the user's correction
// replaces the recognised text; echoes and deleted lines never show.
const std::string kAnnaLine = "[00:04] Anna: The pricing plan is ready.";
const std::string kOtherLine = "[00:09] \u53d1\u8a00\u4eba 1: Sounds good.";
const std::string kDeckLine = "[00:15] \u6211: I will send the deck today.";
// Ends both speaker errors, the one for Bob and the one for Carol. Unlike the header, it does not
// mark the user with "(you)".
const std::string kSpeakersHere = "Speakers here: \u6211, Anna, \u53d1\u8a00\u4eba 1.";
// Rebuilds line i of M2 from the same 9-second step and texts as writePricingReview, so the two
// must change together. The zero is added for i = 0 and 1 ("00", "09"). The minutes are fixed at
// 00, which holds up to i = 6, at 54 s.
std::string pricingLine(int i) {
  return "[00:" + std::string(i * 9 < 10 ? "0" : "") + std::to_string(i * 9) + "] Speaker 1: " +
         (i == 6 ? "pricing wrap-up" : "more on pricing and discounts");
}

// Both ends of a window are inclusive: 00:04 to 00:09 keeps the opening line, which ends at 4 s,
// and the third speaker's line, which starts at 9 s. The range printed then runs from the first
// line's start to the last line's end, 00:00 to 00:12. The total counts the lines left after
// filtering, so Anna's filter gives 1 of 1 although an echo is stored under her name too.
TEST(TranscriptGetTool, PagesFiltersAndErrors) {
  // The continuation note appears when lines remain after the page, and names the start of the
  // next one: after utterances 3 and 4 of M2 that is utterance 5, at 4 × 9 = 36 s. "2 of 7 shown"
  // counts this page, not the pages before it. The error rows also fix the order of checks: a
  // missing transcript is reported before an unreadable start, and that before an unreadable end.
  expectTable(
      &TranscriptGetTool::make,
      {
          {"whole meeting", R"({"meeting_id":"3A074B9A"})",
           kM1Head + "\n00:00\u201300:20 of 42:05 \u00b7 utterances 1\u20134 of 4\n\n" + kOpening + "\n" + kAnnaLine +
               "\n" + kOtherLine + "\n" + kDeckLine},
          {"start keeps a line that ends at it", R"({"meeting_id":"3A074B9A","start":"00:04","end":"0:09"})",
           kM1Head + "\nfrom 00:04 \u00b7 to 00:09 \u00b7 00:00\u201300:12 of 42:05 \u00b7 utterances 1\u20133 of 3\n\n" +
               kOpening + "\n" + kAnnaLine + "\n" + kOtherLine},
          {"start as a number is ignored", R"({"meeting_id":"3A074B9A","start":5,"end":"00:00"})",
           kM1Head + "\nto 00:00 \u00b7 00:00\u201300:04 of 42:05 \u00b7 utterances 1\u20131 of 1\n\n" + kOpening},
          {"empty window", R"({"meeting_id":"3A074B9A","start":"10:00","end":"05:00"})",
           kM1Head + "\n\nNo utterances match from 10:00, to 05:00. Widen the window or drop `speaker`."},
          {"speaker by name, ignoring case", R"({"meeting_id":"3A074B9A","speaker":"anna"})",
           kM1Head + "\nspeaker anna \u00b7 00:04\u201300:09 of 42:05 \u00b7 utterances 1\u20131 of 1\n\n" + kAnnaLine},
          {"speaker by part of a name", R"({"meeting_id":"3A074B9A","speaker":"\u53d1\u8a00"})",
           kM1Head + "\nspeaker \u53d1\u8a00 \u00b7 00:09\u201300:12 of 42:05 \u00b7 utterances 1\u20131 of 1\n\n" +
               kOtherLine},
          {"speaker by person id", R"({"meeting_id":"3A074B9A","speaker":"aaaa0001"})",
           kM1Head + "\nspeaker aaaa0001 \u00b7 00:04\u201300:09 of 42:05 \u00b7 utterances 1\u20131 of 1\n\n" + kAnnaLine},
          {"a known person who did not speak", R"({"meeting_id":"3A074B9A","speaker":"Bob"})",
           "ERROR: Bob did not speak in this meeting. " + kSpeakersHere},
          {"nobody of that name", R"({"meeting_id":"3A074B9A","speaker":"Carol"})",
           "ERROR: No speaker matching \"Carol\" in this meeting. " + kSpeakersHere},
          {"limit and cursor", R"({"meeting_id":"7C1D2E","limit":2,"cursor":"bzoy"})",
           kM2Head + "\n00:18\u201300:35 of 01:05 \u00b7 utterances 3\u20134 of 7\n\n" + pricingLine(2) + "\n" +
               pricingLine(3) +
               "\n\n2 of 7 shown. Continue from 00:36 \u2014 cursor \"bzo0\". For a specific moment, pass "
               "`start`/`end` instead of paging."},
          {"cursor past the end shows the last line", R"({"meeting_id":"7C1D2E","cursor":"bzo5OQ=="})",
           kM2Head + "\n00:54\u201301:02 of 01:05 \u00b7 utterances 7\u20137 of 7\n\n" + pricingLine(6)},
          {"negative cursor starts at the beginning", R"({"meeting_id":"7C1D2E","limit":1,"cursor":"bzotMw=="})",
           kM2Head + "\n00:00\u201300:08 of 01:05 \u00b7 utterances 1\u20131 of 7\n\n" + pricingLine(0) +
               "\n\n1 of 7 shown. Continue from 00:09 \u2014 cursor \"bzox\". For a specific moment, pass "
               "`start`/`end` instead of paging."},
          {"no transcript is reported before a bad start", R"({"meeting_id":"3A074B00","start":"soon"})",
           "ERROR: Meeting `3A074B00` has no transcript yet (still transcribing).\nCall meetings_list to see which "
           "meetings are ready."},
          {"bad start before a bad end", R"({"meeting_id":"3A074B9A","start":"soon","end":"later"})",
           "ERROR: Could not read \"start\": \"soon\".\nUse a time offset within the meeting as \"MM:SS\" or "
           "\"HH:MM:SS\" \u2014 the same form timestamps are reported in (for example \"12:34\")."},
          {"missing id", R"({"meeting_id":42})",
           "ERROR: Missing `meeting_id`. Call meetings_list or meetings_search to find one."},
          {"empty id", R"({"meeting_id":""})",
           "ERROR: Missing `meeting_id`. Call meetings_list or meetings_search to find one."},
      });
}

// The argument differs from the stored name in case as well as in how the accent is encoded, so
// both differences must be evened out for a match.
TEST(TranscriptGetTool, ASpeakerNameMatchesHoweverItsAccentsAreSpelled) {
  ToolFixture fixture("Asia/Shanghai");
  const AppDatabase& db = fixture.context.db;
  Meeting meeting;
  meeting.id = *UUID::parse("5EED0002-0000-4000-8000-000000000000");
  meeting.title = "Accents";
  db.insertMeeting(meeting);
  Speaker renee{UUID::random(), "Ren\u00e9e", false, 0, 0, std::nullopt, std::nullopt};
  Speaker other{UUID::random(), "Other", false, 1, 1, std::nullopt, std::nullopt};
  Transcript transcript{{renee, other}, {}};
  // Gives each speaker one utterance. An answer of "1 of 1" therefore shows that the filter was
  // applied, as an unfiltered transcript would count two.
  for (int i = 0; i < 2; ++i) {
    Utterance u;
    u.id = UUID::random();
    u.speakerID = i == 0 ? renee.id : other.id;
    u.startMs = i * 1'000;
    u.endMs = u.startMs + 500;
    u.rawText = "hello";
    transcript.utterances.push_back(u);
  }
  db.saveTranscript(transcript, meeting.id);
  MCPTool tool = TranscriptGetTool::make(fixture.provider);
  // The stored name is precomposed; the argument spells the accent as a combining mark.
  std::string text = fixture.call(tool, R"({"meeting_id":"5EED0002","speaker":"RENE\u0301E"})");
  // The output keeps the stored spelling of the name, not the one passed as the argument.
  EXPECT_NE(text.find("utterances 1\u20131 of 1\n\n[00:00] Ren\u00e9e: hello"), std::string::npos) << text;
}

TEST(TranscriptGetTool, TheResponseBudgetEndsAPage) {
  ToolFixture fixture("Asia/Shanghai");
  const AppDatabase& db = fixture.context.db;
  Meeting meeting;
  meeting.id = *UUID::parse("5EED0001-0000-4000-8000-000000000000");
  meeting.title = "Long";
  meeting.durationMs = 600'000;
  db.insertMeeting(meeting);
  Speaker speaker{UUID::random(), "S", false, 0, 0, std::nullopt, std::nullopt};
  Transcript transcript{{speaker}, {}};
  // Each line is "[mm:ss] S: " (11 characters) and its text: 989 "é" (two code points
  // each, one character) make lines of 1,000 characters; the fifth line is 12,000 long.
  std::string accented;
  // Each pass adds an "e" and a combining acute accent, three bytes in UTF-8. A line thus has 11 +
  // 989 = 1,000 characters but 1,989 code points, so the unit the budget is counted in matters.
  for (int i = 0; i < 989; ++i) accented += "e\xCC\x81";
  for (int i = 0; i < 12; ++i) {
    Utterance u;
    u.id = UUID::random();
    u.speakerID = speaker.id;
    u.startMs = i * 10'000;
    u.endMs = u.startMs + 5'000;
    // Index 9 is the tenth utterance: 11 + 11,989 = 12,000 characters. The nine lines before it
    // come to 9,000 together.
    u.rawText = i == 9 ? std::string(11'989, 'x') : accented;
    transcript.utterances.push_back(u);
  }
  db.saveTranscript(transcript, meeting.id);
  MCPTool tool = TranscriptGetTool::make(fixture.provider);

  // The cursor is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes. The later calls pass the cursors that the previous page's closing note is
  // expected to print.
  auto page = [&](const std::string& cursor) {
    return fixture.call(tool, R"({"meeting_id":"5EED0001","cursor":")" + cursor + "\"}");
  };
  std::string first = page("");
  // The page stops before the long line instead of cutting it. A failure prints the first 300
  // bytes, enough to show the header without the long text.
  EXPECT_NE(first.find("utterances 1\u20139 of 12"), std::string::npos) << first.substr(0, 300);
  // The next line is index 9, which starts at 9 × 10 s = 90 s, hence 01:30.
  EXPECT_TRUE(first.ends_with("\n\nResponse budget reached. 9 of 12 shown. Continue from 01:30 \u2014 cursor "
                              "\"bzo5\". For a specific moment, pass `start`/`end` instead of paging."));
  // The long line is a page of its own, and paging still advances past it.
  std::string second = page("bzo5");
  EXPECT_NE(second.find("utterances 10\u201310 of 12"), std::string::npos) << second.substr(0, 300);
  // A line too long for the budget is still shown when it comes first on its page; otherwise the
  // cursor would never move on. The next start is index 10, at 100 s, or 01:40.
  EXPECT_TRUE(second.ends_with("Response budget reached. 1 of 12 shown. Continue from 01:40 \u2014 cursor \"bzoxMA==\". "
                               "For a specific moment, pass `start`/`end` instead of paging."));
  // The last two lines fit on one page, which completes the twelve.
  EXPECT_NE(page("bzoxMA==").find("utterances 11\u201312 of 12\n"), std::string::npos);
}

}  // namespace
}  // namespace vorn::test
