/*
 * Checks the text meeting_get returns for one or more meeting IDs: a heading with the count and
 * zone, a section per resolved meeting, then the IDs that could not be resolved. The constants
 * hold sections and messages that several rows share, so a change in the tool's wording is made
 * once here. The table covers the ordinary library, while the second test alters its own fixture
 * first to reach a stale summary and a speaker with no known person.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

// The person ID is printed only for a speaker linked to a known person, here Anna; the other two
// are listed by name and line count alone. The export tool words the same meeting differently:
// "Duration 42:05" and "Zoom".
const std::string kM1Head =
    "# `3A074B9A` Pricing plan approved\n\n{M1} \u00b7 42m05s \u00b7 zoom\n\n"
    "Speakers: \u6211 (you, 2 lines), Anna (1 line, person `AAAA0001`), \u53d1\u8a00\u4eba 1 (1 line)\n\n";
// The summary body keeps the item's own line break: the Markdown renderer copies texts.
const std::string kM1Body =
    "**Pricing plan approved**\n\n> The team reviewed the new pricing plan.\n\n- \u2726 The plan is ready.\n\n"
    "## Decisions\n1. Ship the plan in August.\n\n## Action Items\n- [ ] Send the deck\nto everyone @Anna \u00b7 "
    "\u5468\u672b\n- [ ] Book the room\n- [x] Share the notes @Bob\n";
// The extra line with both times belongs to an import whose recording time differs from the time
// it was added. The section has no trailing newline, so the "\n\n" the table puts between sections
// leaves exactly one blank line.
const std::string kM2Section =
    "# `7C1D2E3F` Pricing review\n\n{M2} \u00b7 1m05s \u00b7 imported\nRecorded {M2rec}, imported {M2}.\n\n"
    "Speakers: Speaker 1 (7 lines)\n\nNo summary has been generated for this meeting yet. The transcript is "
    "available \u2014 call transcript_get.";
// With no transcript to offer, the closing advice differs from the one above: it does not send the
// reader to transcript_get.
const std::string kM3Section =
    "# `3A074B00` Design crit B C\n\n{M3} \u00b7 10m00s \u00b7 manual\nStatus: still transcribing.\n\nNo summary has "
    "been generated for this meeting yet. There is no transcript either; the recording may still be processing.";
// "3A07" has 4 characters. Six are enough, which is why "7C1D2E" resolves in the table.
const std::string kTooShort =
    "Meeting ID \"3A07\" is too short. Pass at least 6 characters of the ID (for example \"3A074B9A\"), or call "
    "meetings_list to see the available meetings.";
// The argument ends in a tab, which is ignored for matching and printed as a space. The whole
// message stands on one line, because it becomes a single list item under "Not found:".
const std::string kAmbiguous =
    "Ambiguous meeting ID \"3a074b \" \u2014 it matches 2 meetings:   `3A074B00` Design crit B C ({M3})   "
    "`3A074B9A` Pricing plan approved ({M1}) Pass more characters.";
// An absent list, an empty one and one holding only numbers share this answer: values that are not
// strings are dropped before the list is tested for being empty.
const std::string kMissing =
    "ERROR: Missing `meeting_ids`. Pass one or more meeting IDs, e.g. meeting_ids=[\"3A074B9A\"]. Call meetings_list "
    "to find them.";

// The heading counts resolved sections, not arguments: four values with one match give "1
// meeting", while the same meeting named twice gives "2 meetings" and two sections. Unresolved IDs
// turn the whole answer into an error only when none resolves. In the row of eleven, each ID is
// also too short, so getting the count message proves that the count is checked first.
TEST(MeetingGetTool, RendersSectionsAndReportsWhatIsMissing) {
  expectTable(
      &MeetingGetTool::make,
      {
          {"summary, with the board", R"({"meeting_ids":["3a074b9a"],"include_board":"true"})",
           "1 meeting \u00b7 {tz}\n\n" + kM1Head + kM1Body +
               "\n\n## Visual summary board\n\n- Pricing plan\n- Approved"},
          {"board flag given as a number counts as false", R"({"meeting_ids":"3A074B9A","include_board":1})",
           "1 meeting \u00b7 {tz}\n\n" + kM1Head + kM1Body},
          {"no summary: the board is never read", R"({"meeting_ids":["7C1D2E","3A074B00"],"include_board":true})",
           "2 meetings \u00b7 {tz}\n\n" + kM2Section + "\n\n" + kM3Section},
          {"failed meeting with an empty summary", R"({"meeting_ids":["9F0000"]})",
           "1 meeting \u00b7 {tz}\n\n# `9F000001` Offsite\n\n{M4} \u00b7 1h00m \u00b7 teams\nStatus: processing "
           "failed: disk full.\n\n## Action Items\n- [ ] Plan the offsite @A_B team\n"},
          {"a summary without a board", R"({"meeting_ids":["9F0000"],"include_board":true})",
           "1 meeting \u00b7 {tz}\n\n# `9F000001` Offsite\n\n{M4} \u00b7 1h00m \u00b7 teams\nStatus: processing "
           "failed: disk full.\n\n## Action Items\n- [ ] Plan the offsite @A_B team\n\n\nNo visual board for this "
           "meeting."},
          {"the same meeting twice", R"({"meeting_ids":["7C1D2E","7C1D2E3F"]})",
           "2 meetings \u00b7 {tz}\n\n" + kM2Section + "\n\n" + kM2Section},
          {"unresolved ids are listed at the end", R"({"meeting_ids":["7C1D2E","3A07",42,"3a074b\t"]})",
           "1 meeting \u00b7 {tz}\n\n" + kM2Section + "\n\n---\n\nNot found:\n- " + kTooShort + "\n- " + kAmbiguous},
          {"every id fails", R"({"meeting_ids":["3A07","FFFFFFFF"]})",
           "ERROR: " + kTooShort +
               "\nNo meeting matches ID \"FFFFFFFF\". It may have been deleted from the Vorn library. Call "
               "meetings_list to see what is available."},
          {"missing", "{}", kMissing},
          {"empty list", R"({"meeting_ids":[]})", kMissing},
          {"no strings", R"({"meeting_ids":[1,2]})", kMissing},
          {"eleven ids, before any is resolved", R"({"meeting_ids":["a","b","c","d","e","f","g","h","i","j","k"]})",
           "ERROR: Too many meetings at once (11). Pass at most 10 IDs per call \u2014 summaries are large. Read them "
           "in batches."},
      });
}

TEST(MeetingGetTool, NotesAStaleSummaryAndAForgottenVoiceprint) {
  // The empty second argument leaves out the known voiceprints. With the default fixture the same
  // speaker list shows a person ID for Anna.
  ToolFixture fixture("Asia/Shanghai", {});
  const AppDatabase& db = fixture.context.db;
  UUID m1 = *UUID::parse(kM1);
  // The transcript is saved back with its text unchanged, so staleness cannot come from comparing
  // texts. The save has to precede the call below, which reads the same library.
  db.saveTranscript(*db.loadTranscript(m1), m1);  // a re-run: the summary was made from another generation
  std::string text = fixture.call(MeetingGetTool::make(fixture.provider), R"({"meeting_ids":["3A074B9A"]})");
  // Without the voiceprint in the file, Anna is a name and no person.
  EXPECT_NE(text.find("Speakers: \u6211 (you, 2 lines), Anna (1 line), \u53d1\u8a00\u4eba 1 (1 line)\n\n> Summary is stale: the transcript was re-run after this summary was "
                      "written, so it may not reflect the latest text.\n\n**Pricing plan approved**"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace vorn::test
