/*
 * Pins the fixed facts about meeting sources, languages and library tabs, and then the title
 * choice and JSON form of a meeting. The enum tests walk allCases next to a table, so order and
 * completeness are checked together. The meeting tests change a fresh sampleMeeting and send it
 * through encodeJSON and decodeJSON. Input that the encoder would not produce is put together as
 * raw text by meetingWith, which starts from minimalMeetingMembers.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Models/LibraryTab.hpp"
#include "Models/Meeting.hpp"
#include "ModelFixtures.hpp"

namespace vorn {
namespace {

using testing::decodingFailure;
using testing::uuid;

TEST(MeetingSource, DescribesEverySource) {
  struct Row {
    MeetingSource source;
    const char* raw;
    const char* displayName;
    std::optional<std::string_view> bundleID;
    std::optional<std::string_view> browser;
  };
  // No string table is installed in tests, so a localized name shows its key.
  const Row rows[] = {
      {MeetingSource::feishu, "feishu", "Feishu Meeting", "com.electron.lark", std::nullopt},
      {MeetingSource::tencent, "tencent", "Tencent Meeting", "com.tencent.meeting", std::nullopt},
      {MeetingSource::zoom, "zoom", "Zoom", "us.zoom.xos", std::nullopt},
      {MeetingSource::teams, "teams", "Microsoft Teams", "com.microsoft.teams2", std::nullopt},
      {MeetingSource::meet, "meet", "Google Meet", "com.google.Chrome", std::nullopt},
      {MeetingSource::slack, "slack", "Slack Huddle", "com.tinyspeck.slackmacgap", std::nullopt},
      {MeetingSource::dingtalk, "dingtalk", "DingTalk Meeting", "com.alibaba.DingTalkMac", std::nullopt},
      {MeetingSource::chrome, "chrome", "Chrome call", "com.google.Chrome", "Chrome"},
      {MeetingSource::safari, "safari", "Safari call", "com.apple.WebKit.GPU", "Safari"},
      {MeetingSource::edge, "edge", "Edge call", "com.microsoft.edgemac", "Edge"},
      {MeetingSource::brave, "brave", "Brave call", "com.brave.Browser", "Brave"},
      {MeetingSource::arc, "arc", "Arc call", "company.thebrowser.Browser", "Arc"},
      {MeetingSource::ego, "ego", "ego call", "com.citrolabs.ego", "ego"},
      {MeetingSource::manual, "manual", "Manual Recording", std::nullopt, std::nullopt},
      {MeetingSource::imported, "imported", "Imported", std::nullopt, std::nullopt},
  };
  // Stops the test on a mismatch, because the loop below reads allCases at each row's index. A
  // source added to the enum fails here until the table has a row for it.
  ASSERT_EQ(allCases<MeetingSource>().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(allCases<MeetingSource>()[i], row.source) << row.raw;
    EXPECT_EQ(rawValue(row.source), row.raw);
    EXPECT_EQ(logTagValue(row.source), row.raw);
    EXPECT_EQ(fromRawValue<MeetingSource>(row.raw), row.source) << row.raw;
    EXPECT_EQ(displayName(row.source), row.displayName) << row.raw;
    EXPECT_EQ(appBundleID(row.source), row.bundleID) << row.raw;
    EXPECT_EQ(browserShortName(row.source), row.browser) << row.raw;
    // A source is stored as its bare raw value in quotes, so changing a raw value would make
    // meetings stored earlier unreadable.
    EXPECT_EQ(encodeJSON(row.source), "\"" + std::string(row.raw) + "\"");
    EXPECT_EQ(decodeJSON<MeetingSource>(encodeJSON(row.source)), row.source) << row.raw;
  }
  // Matching is exact: no case folding, no trimming, and the empty text is no source.
  for (const char* bad : {"Zoom", "ZOOM", "", " zoom", "zoom "}) {
    EXPECT_EQ(fromRawValue<MeetingSource>(bad), std::nullopt) << bad;
  }
}

TEST(MeetingSource, ListsDetectedAndDetectableSources) {
  // Of the 15 sources, manual and imported are not detected, which leaves 13. The detectable list
  // has 12 because meet is missing from it as well.
  const auto& detected = detectedMeetingSources();
  const auto& detectable = detectableMeetingSources();
  EXPECT_EQ(detected.size(), 13u);
  EXPECT_EQ(detectable.size(), 12u);
  EXPECT_EQ(detected.front(), MeetingSource::feishu);
  EXPECT_EQ(detected.back(), MeetingSource::ego);
  EXPECT_EQ(std::count(detectable.begin(), detectable.end(), MeetingSource::meet), 0);
  // In the detected order meet would come fifth, after feishu, tencent, zoom and teams. Without it
  // slack moves up to index 4.
  EXPECT_EQ(detectable[4], MeetingSource::slack);  // order kept around the gap
}

TEST(MeetingSource, UsesThePlatformHintOnlyForBrowsers) {
  // The hint replaces the name for chrome and ego but is ignored for zoom and manual. Without a
  // hint chrome falls back to its own display name. An empty hint still counts as a hint and gives
  // an empty name, so a caller that wants the fallback must pass nullopt.
  EXPECT_EQ(detectedDisplayName(MeetingSource::zoom, "Webex"), "Zoom");
  EXPECT_EQ(detectedDisplayName(MeetingSource::chrome, std::nullopt), "Chrome call");
  EXPECT_EQ(detectedDisplayName(MeetingSource::chrome, "Google Meet"), "Google Meet");
  EXPECT_EQ(detectedDisplayName(MeetingSource::ego, ""), "");
  EXPECT_EQ(detectedDisplayName(MeetingSource::manual, "Zoom"), "Manual Recording");
}

TEST(TranscriptionLanguage, HasRawValuesAndNames) {
  // Comparing whole vectors pins the order of the languages as well as the set.
  EXPECT_EQ(allCases<TranscriptionLanguage>(),
            (std::vector{TranscriptionLanguage::chineseMixed, TranscriptionLanguage::english,
                         TranscriptionLanguage::european}));
  EXPECT_EQ(displayName(TranscriptionLanguage::chineseMixed), "Chinese");
  EXPECT_EQ(displayName(TranscriptionLanguage::english), "English");
  EXPECT_EQ(displayName(TranscriptionLanguage::european), "European languages");
  EXPECT_EQ(fromRawValue<TranscriptionLanguage>("english"), TranscriptionLanguage::english);
  EXPECT_EQ(fromRawValue<TranscriptionLanguage>("English"), std::nullopt);
}

TEST(LibraryTab, AcceptsSourcesByTab) {
  for (MeetingSource source : allCases<MeetingSource>()) {
    // Worked out by exclusion, so a newly added source is expected under meetings unless this line
    // changes. Each source belongs to the tab "all" and to exactly one of meetings, recordings and
    // imports.
    const bool detected = source != MeetingSource::manual && source != MeetingSource::imported;
    EXPECT_TRUE(accepts(LibraryTab::all, source)) << rawValue(source);
    EXPECT_EQ(accepts(LibraryTab::meetings, source), detected) << rawValue(source);
    EXPECT_EQ(accepts(LibraryTab::recordings, source), source == MeetingSource::manual) << rawValue(source);
    EXPECT_EQ(accepts(LibraryTab::imports, source), source == MeetingSource::imported) << rawValue(source);
  }
  EXPECT_EQ(displayName(LibraryTab::recordings), "Recordings");
}

Meeting sampleMeeting() {
  // The values are picked for the JSON tests. The half second in startedAt gets lost in ISO dates,
  // the slashes in the path show whether escaping is on, and the absent preview shows that its key
  // is left out. Dates count seconds from the start of 2001 in UTC, so 762510600 is 2025-03-01
  // 08:30. createdAt lies 3600 seconds later, which matches the duration of 3600000 ms.
  return Meeting{
      .id = uuid(1),
      .title = "Weekly sync",
      .source = MeetingSource::zoom,
      .state = MeetingState::done{},
      .startedAt = Date{762510600.5},
      .createdAt = Date{762514200},
      .durationMs = 3600000,
      .summaryPreview = std::nullopt,
      .summaryTitle = "Budget approved",
      .titleIsCustom = false,
      .language = TranscriptionLanguage::english,
      .sessionPath = "/tmp/sessions/a b",
  };
}

TEST(Meeting, ShowsTheSummaryTitleUnlessTheTitleIsCustom) {
  struct Row {
    const char* name;
    bool titleIsCustom;
    std::optional<std::string> summaryTitle;
    const char* expected;
  };
  // A custom title wins over the summary title. Otherwise the summary title is used when it is
  // present and not empty. Nothing is trimmed, so two blanks count as a title and are shown as
  // they are.
  const Row rows[] = {
      {"summary title wins", false, "Budget", "Budget"},
      {"custom title wins", true, "Budget", "Title"},
      {"no summary title", false, std::nullopt, "Title"},
      {"empty summary title", false, "", "Title"},
      {"blank summary title is not empty", false, "  ", "  "},
  };
  for (const Row& row : rows) {
    Meeting meeting = sampleMeeting();
    meeting.title = "Title";
    meeting.titleIsCustom = row.titleIsCustom;
    meeting.summaryTitle = row.summaryTitle;
    EXPECT_EQ(meeting.displayTitle(), row.expected) << row.name;
  }
}

TEST(Meeting, WritesItsKeysInOrderAndReadsThemBack) {
  const Meeting meeting = sampleMeeting();
  const std::string json = encodeJSON(meeting);
  // The default form keeps a fixed key order, writes dates as plain numbers and leaves slashes
  // alone. There is no "summaryPreview" key, because an absent optional is left out and not
  // written as null.
  EXPECT_EQ(json,
            R"({"id":"00000000-0000-0000-0000-000000000001","title":"Weekly sync","source":"zoom",)"
            R"("state":{"done":{}},"startedAt":762510600.5,"createdAt":762514200,"durationMs":3600000,)"
            R"("summaryTitle":"Budget approved","titleIsCustom":false,"language":"english",)"
            R"("sessionPath":"/tmp/sessions/a b"})");
  EXPECT_EQ(decodeJSON<Meeting>(json), meeting);

  // The backup's settings: ISO dates (whole seconds), sorted keys, escaped slashes.
  const JsonEncodingOptions backup{.dates = JsonDateEncoding::iso8601, .sortedKeys = true, .escapeSlashes = true};
  const std::string sorted = encodeJSON(meeting, backup);
  // The same meeting under the backup options: the keys are in alphabetical order, each slash has
  // a backslash before it, and 762510600.5 has become 08:30:00 with the fraction dropped.
  EXPECT_EQ(sorted,
            R"({"createdAt":"2025-03-01T09:30:00Z","durationMs":3600000,)"
            R"("id":"00000000-0000-0000-0000-000000000001","language":"english",)"
            R"("sessionPath":"\/tmp\/sessions\/a b","source":"zoom","startedAt":"2025-03-01T08:30:00Z",)"
            R"("state":{"done":{}},"summaryTitle":"Budget approved","title":"Weekly sync","titleIsCustom":false})");
  // The round trip through ISO dates cannot return the original meeting, so the expected one has
  // its start cut to the whole second. The decoder must be given the ISO option too, since by
  // default it rejects a date written as text.
  Meeting expected = meeting;
  expected.startedAt = Date{762510600};
  EXPECT_EQ(decodeJSON<Meeting>(sorted, {.dates = JsonDateDecoding::iso8601}), expected);
}

TEST(Meeting, RoundTripsEveryState) {
  // One value of each state. The stage holds a line break and quotes, which JSON has to escape,
  // and 0.25 is exact in binary, so comparing with == is sound.
  const MeetingState states[] = {
      MeetingState::recording{},
      MeetingState::processing{.progress = 0.25, .stage = "Transcribing\n\"part\" 1"},
      MeetingState::pendingSummary{},
      MeetingState::done{},
      MeetingState::failed{.reason = "No audio was recorded."},
  };
  for (const MeetingState& state : states) {
    Meeting meeting = sampleMeeting();
    meeting.state = state;
    // Turns the sample's optionals around: title and path are now absent and the preview is
    // present but empty. An empty preview has to come back as "" and not as absent.
    meeting.summaryTitle = std::nullopt;
    meeting.sessionPath = std::nullopt;
    meeting.summaryPreview = "";
    EXPECT_EQ(decodeJSON<Meeting>(encodeJSON(meeting)), meeting) << state.caseName();
    EXPECT_EQ(decodeJSON<MeetingState>(encodeJSON(state)), state) << state.caseName();
  }
  // The payload fields of a state are written under their own names, inside an object keyed by the
  // case name.
  EXPECT_EQ(encodeJSON(MeetingState(MeetingState::processing{0.5, "Stage"})),
            R"({"processing":{"progress":0.5,"stage":"Stage"}})");
  EXPECT_EQ(encodeJSON(MeetingState(MeetingState::failed{"Why"})), R"({"failed":{"reason":"Why"}})");
  // The log tag is the bare case name, so the failure reason does not get into it.
  EXPECT_EQ(logTagValue(MeetingState(MeetingState::failed{"secret"})), "failed");
}

TEST(Meeting, ReadsStatesStrictly) {
  constexpr const char* kWrongCount = "Invalid number of keys found, expected one.";
  struct Row {
    const char* json;
    std::optional<MeetingState> expected;  // none: rejected
    const char* failure = nullptr;          // the exact text, where it matters
  };
  // Unknown keys beside the state are ignored, and so is the content of a state without payload,
  // but its value must still be an object: null and [] are rejected. "Done" is not a known name,
  // so that object counts zero keys and gets the count message. A whole number passes as progress,
  // while text does not, nor does 1e999, which is too large for a double.
  const Row rows[] = {
      {R"({"done":{}})", MeetingState::done{}},
      {R"({"done":{},"note":1})", MeetingState::done{}},
      {R"({"recording":{"progress":"ignored"}})", MeetingState::recording{}},
      {R"({"processing":{"progress":1,"stage":""}})", MeetingState::processing{1.0, ""}},
      {R"({"done":{},"failed":{"reason":"x"}})", std::nullopt, kWrongCount},
      {R"({})", std::nullopt, kWrongCount},
      {R"({"Done":{}})", std::nullopt, kWrongCount},
      {R"({"done":null})", std::nullopt},
      {R"({"done":[]})", std::nullopt},
      {R"({"processing":{"stage":"x"}})", std::nullopt},
      {R"({"processing":{"progress":0.5}})", std::nullopt},
      {R"({"processing":{"progress":"0.5","stage":"x"}})", std::nullopt},
      {R"({"processing":{"progress":1e999,"stage":"x"}})", std::nullopt},
      {R"({"failed":{}})", std::nullopt},
      {R"("done")", std::nullopt},
  };
  for (const Row& row : rows) {
    if (row.expected) {
      EXPECT_EQ(decodeJSON<MeetingState>(row.json), *row.expected) << row.json;
      continue;
    }
    try {
      decodeJSON<MeetingState>(row.json);
      // Reached when decoding did not throw. Only JSONDecodingError is caught below, so a
      // rejection by any other exception type also fails the test.
      ADD_FAILURE() << "accepted " << row.json;
    } catch (const JSONDecodingError& error) {
      // A null failure text means that the row asks for a rejection but leaves the wording open.
      if (row.failure) {
        EXPECT_EQ(error.description(), row.failure) << row.json;
      }
    }
  }
}

// The members of a minimal meeting object, as raw JSON texts.
std::vector<std::pair<std::string, std::string>> minimalMeetingMembers() {
  // An ordered list and not a JSON object, because the strict reading test compares the joined
  // text with the encoder's output, where the key order matters. The optional members are left
  // out, and startedAt and createdAt are plain numbers.
  return {{"id", R"("00000000-0000-0000-0000-000000000001")"},
          {"title", R"("t")"},
          {"source", R"("zoom")"},
          {"state", R"({"done":{}})"},
          {"startedAt", "0"},
          {"createdAt", "0"},
          {"durationMs", "5"},
          {"titleIsCustom", "true"},
          {"language", R"("english")"}};
}

// The minimal meeting with `key` set to `value` (added when new), or removed when none.
std::string meetingWith(const std::string& key, std::optional<std::string> value) {
  auto members = minimalMeetingMembers();
  bool found = false;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->first != key) continue;
    found = true;
    if (value) {
      it->second = *value;
    } else {
      members.erase(it);
    }
    // Needed after erase, which invalidates the iterator that the loop would advance next.
    break;
  }
  // Asking to remove a key that is not there changes nothing, so meetingWith("unused",
  // std::nullopt) returns the plain minimal meeting.
  if (!found && value) members.emplace_back(key, *value);
  std::string json = "{";
  // The text is longer than the opening brace once a member has been written, and from then on a
  // comma goes first: {"id":… and then ,"title":… The values go in unquoted, so they must be
  // complete JSON texts.
  for (const auto& [k, v] : members) json += (json.size() > 1 ? ",\"" : "\"") + k + "\":" + v;
  return json + "}";
}

TEST(Meeting, ReadsMeetingsStrictly) {
  struct Row {
    const char* key;
    std::optional<std::string> value;  // none: the key is removed
    bool accepted;
  };
  // An optional member may be missing or null, but a value of the wrong type is still an error. A
  // required member may be neither missing nor null. Numbers and booleans are not converted: 1 is
  // not true, 5.5 is no duration and "5" is no number.
  const Row rows[] = {
      {"summaryTitle", std::nullopt, true},
      {"summaryTitle", "null", true},
      {"summaryPreview", "null", true},
      {"sessionPath", "null", true},
      {"extra", R"({"x":[1]})", true},
      {"titleIsCustom", std::nullopt, false},
      {"titleIsCustom", "null", false},
      {"titleIsCustom", "1", false},
      {"title", "null", false},
      {"id", std::nullopt, false},
      {"id", R"("not-a-uuid")", false},
      {"source", R"("Zoom")", false},
      {"language", R"("German")", false},
      {"state", R"({"done":{},"failed":{"reason":"x"}})", false},
      {"durationMs", "5.5", false},
      {"durationMs", R"("5")", false},
      {"startedAt", R"("2025-03-01T08:30:00Z")", false},
      {"summaryTitle", "1", false},
  };
  for (const Row& row : rows) {
    const std::string json = meetingWith(row.key, row.value);
    EXPECT_EQ(decodingFailure<Meeting>(json).empty(), row.accepted) << json;
  }
  const Meeting minimal = decodeJSON<Meeting>(meetingWith("summaryTitle", "null"));
  EXPECT_EQ(minimal.summaryTitle, std::nullopt);
  EXPECT_EQ(minimal.summaryPreview, std::nullopt);
  EXPECT_EQ(minimal.sessionPath, std::nullopt);
  // Encoding the decoded meeting gives the minimal text again, character for character, so the
  // null that was read is not written back.
  EXPECT_EQ(encodeJSON(minimal), meetingWith("unused", std::nullopt));
}

TEST(Meeting, NeverWritesANonFiniteProgress) {
  Meeting meeting = sampleMeeting();
  // JSON has no way to write NaN. The encoder has to throw, since any text in its place would be
  // unreadable or carry a different value.
  meeting.state = MeetingState::processing{.progress = std::nan(""), .stage = "x"};
  EXPECT_THROW(encodeJSON(meeting), JSONEncodingError);
}

}  // namespace
}  // namespace vorn
