/*
 * Checks the pages, filters, headings and errors of meetings_list. The table runs against the
 * fixture's four meetings, whose entries are kept as constants because many rows combine them. The
 * other two tests build a ToolContext around an in-memory database, one left empty and one filled
 * with meetings at exact time gaps. They hand the tool a function returning that context, so the
 * context has to outlive the tool.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

const std::string kM1Entry =
    "- `3A074B9A` Pricing plan approved\n  {M1} \u00b7 42m05s \u00b7 zoom \u00b7 3 speakers \u00b7 summary \u00b7 2 open todos";
const std::string kM2Entry =
    "- `7C1D2E3F` Pricing review\n  {M2} \u00b7 1m05s \u00b7 imported (recorded {M2rec}) \u00b7 1 speaker \u00b7 no summary yet";
// While a meeting is still being transcribed, its state takes the place of the speaker count and
// the summary note.
const std::string kM3Entry = "- `3A074B00` Design crit B C\n  {M3} \u00b7 10m00s \u00b7 manual \u00b7 still transcribing";
const std::string kM4Entry =
    "- `9F000001` Offsite\n  {M4} \u00b7 1h00m \u00b7 teams \u00b7 processing failed: disk full \u00b7 1 open todo";
// Given when a filter or a cursor leaves nothing to show; an unfiltered call on an empty library
// gets a different text.
const std::string kWiden =
    "Try widening the range, or call meetings_list with no arguments to see the most recent meetings.";

// Entries run from the latest added to the earliest, and the heading counts all matches, not the
// page: limit 2 still says 4 meetings. The cursor from that page, passed back with the same limit,
// yields the remaining two entries and no further cursor. Limits are bent into range rather than
// refused: 0 becomes 1, 2.6 becomes 3, and a boolean falls back to the default. Empty and blank
// differ for a person: "" is ignored, while "  " is an error. A date without a time in until runs
// to 23:59 of that day.
TEST(MeetingsListTool, RendersPagesFiltersAndErrors) {
  expectTable(&MeetingsListTool::make,
              {
                  {"no arguments", "{}",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n" + kM1Entry + "\n" + kM3Entry + "\n" + kM4Entry},
                  {"first page", R"({"limit":2})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n" + kM1Entry +
                       "\n\nShowing 1\u20132 of 4. Next cursor: \"bzoy\""},
                  {"cursor of the last page", R"({"limit":"2","cursor":"bzoy"})",
                   "4 meetings \u00b7 {tz}\n\n" + kM3Entry + "\n" + kM4Entry},
                  {"limit 0 gives one", R"({"limit":0})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n\nShowing 1\u20131 of 4. Next cursor: \"bzox\""},
                  {"limit 2.6 gives 3", R"({"limit":2.6})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n" + kM1Entry + "\n" + kM3Entry +
                       "\n\nShowing 1\u20133 of 4. Next cursor: \"bzoz\""},
                  {"boolean limit and bad cursor fall back", R"({"limit":true,"cursor":"%%%"})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n" + kM1Entry + "\n" + kM3Entry + "\n" + kM4Entry},
                  {"cursor past the end", R"({"cursor":"bzo5OQ=="})", "No meetings \u00b7 {tz}\n\n" + kWiden},
                  {"person and sources", R"({"source":["zoom","meet"],"person":" anna "})",
                   "1 meeting \u00b7 with Anna \u00b7 source zoom/Google Meet \u00b7 {tz}\n\n" + kM1Entry},
                  {"single source string, number dropped", R"({"source":["teams",7]})",
                   "1 meeting \u00b7 source teams \u00b7 {tz}\n\n" + kM4Entry},
                  {"source as one string", R"({"source":"imported"})",
                   "1 meeting \u00b7 source imported \u00b7 {tz}\n\n" + kM2Entry},
                  {"empty source list filters nothing", R"({"source":[],"limit":1})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n\nShowing 1\u20131 of 4. Next cursor: \"bzox\""},
                  {"source in another case", R"({"source":"Zoom"})",
                   "ERROR: Unknown source value. Valid: feishu, tencent, zoom, teams, meet, slack, dingtalk, chrome, "
                   "safari, edge, brave, arc, ego, manual, imported."},
                  {"a person never heard", R"({"person":"Bob"})",
                   "No meetings \u00b7 with Bob \u00b7 {tz}\n\n" + kWiden},
                  {"empty person is ignored", R"({"person":"","limit":1})",
                   "4 meetings \u00b7 {tz}\n\n" + kM2Entry + "\n\nShowing 1\u20131 of 4. Next cursor: \"bzox\""},
                  {"blank person", R"({"person":"  "})", "ERROR: Empty person. Call people_list to see who is known."},
                  {"unknown person", R"({"person":"Carol"})",
                   "ERROR: Vorn does not recognise anyone called \"Carol\" by voice.\nCall people_list to see who is "
                   "known \u2014 only people the user has explicitly identified appear there; anyone still anonymous "
                   "in a transcript does not."},
                  {"happened filters on the conversation, lists by time added",
                   R"({"since":"2026-06-20 00:00","until":"2026-06-30","date_field":"happened"})",
                   "1 meeting \u00b7 happened 2026-06-20 00:00 \u2013 2026-06-30 23:59 \u00b7 {tz}\n\n" + kM2Entry},
                  {"until before everything", R"({"until":"2026-06-01"})",
                   "No meetings \u00b7 added before 2026-06-01 23:59 \u00b7 {tz}\n\n" + kWiden},
                  {"unreadable since", R"({"since":"yesterday"})",
                   "ERROR: Could not read \"since\": \"yesterday\".\nUse a relative amount (\"7d\", \"1w\", \"3m\", "
                   "\"-P7D\", \"-P1M\") for \"the last N \u2026\", or an absolute date (\"2026-07-01\", "
                   "\"2026-07-01T09:00:00\").\nTo get the most recent meetings, omit since entirely."},
              });
}

TEST(MeetingsListTool, AnEmptyLibrarySaysSo) {
  ToolContext context{AppDatabase::inMemory(), {}, *Calendar::inZone("Asia/Shanghai")};
  // The explicit return type matters: without it the lambda would return a copy of the context
  // instead of a reference to it.
  MCPTool tool = MeetingsListTool::make([&]() -> const ToolContext& { return context; });
  EXPECT_EQ(tool.run(JSONValue::parse("{}")),
            "No meetings \u00b7 times in Asia/Shanghai (+08:00)\n\nThe Vorn library is empty \u2014 the user has not "
            "recorded or imported anything yet.");
  // Any filter switches to the advice about widening, even though the library is empty. The start
  // date printed for "7d" moves with the clock, so only the beginning and the end of the answer
  // are compared.
  std::string filtered = tool.run(JSONValue::parse(R"({"since":"7d"})"));
  EXPECT_EQ(filtered.rfind("No meetings \u00b7 added since ", 0), 0u) << filtered;
  EXPECT_TRUE(filtered.ends_with("\n\n" + std::string(kWiden))) << filtered;
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST(MeetingsListTool, NamesTheRecordingTimeOfLateImportsOnly) {
  ToolContext context{AppDatabase::inMemory(), {}, *Calendar::inZone("Asia/Shanghai")};
  // All three meetings share this time of adding, so the expected order 3, 2, 1 depends on the
  // tie-break alone: the reverse of insertion, which here is also descending ID.
  const Date added{800'000'000};
  struct Row {
    const char* id;
    MeetingSource source;
    // Seconds between the start of the recording and the time of adding.
    double gap;
    MeetingState state;
  };
  // The first two rows sit on either side of the limit: a gap of exactly 3600 seconds names no
  // recording time, 3601 does. The third has a gap of a whole day but is not an import, so its gap
  // goes unmentioned.
  const Row rows[] = {
      {"00000001-0000-4000-8000-000000000000", MeetingSource::imported, 3600, MeetingState::done{}},
      {"00000002-0000-4000-8000-000000000000", MeetingSource::imported, 3601, MeetingState::done{}},
      {"00000003-0000-4000-8000-000000000000", MeetingSource::manual, 86400, MeetingState::recording{}},
  };
  for (const auto& row : rows) {
    Meeting m;
    m.id = *UUID::parse(row.id);
    m.title = "m";
    m.source = row.source;
    m.state = row.state;
    m.createdAt = added;
    // For the second row, 3601 seconds before 14:13 is printed as 13:13.
    m.startedAt = added.addingSeconds(-row.gap);
    context.db.insertMeeting(m);
  }
  MCPTool tool = MeetingsListTool::make([&]() -> const ToolContext& { return context; });
  // No duration is set, hence 0s. The meeting still recording shows its state where the finished
  // ones say that there is no summary yet.
  EXPECT_EQ(tool.run(JSONValue::parse("{}")),
            "3 meetings \u00b7 times in Asia/Shanghai (+08:00)\n\n"
            "- `00000003` m\n  2026-05-09 14:13 \u00b7 0s \u00b7 manual \u00b7 still recording\n"
            "- `00000002` m\n  2026-05-09 14:13 \u00b7 0s \u00b7 imported (recorded 2026-05-09 13:13) \u00b7 no summary yet\n"
            "- `00000001` m\n  2026-05-09 14:13 \u00b7 0s \u00b7 imported \u00b7 no summary yet");
}

}  // namespace
}  // namespace vorn::test
