/*
 * Checks the text helpers that turn durations, offsets, dates, meeting sources and states into
 * words, and the parser that reads an offset back. Most tests walk a table of inputs and expected
 * texts, with the input or its name added to a failure. Dates are built through a calendar in a
 * named zone, so the results do not depend on the zone of the machine.
 */
#include <gtest/gtest.h>

#include "Protocol/MCPTool.hpp"
#include "Render/Format.hpp"

namespace vorn {
namespace {

// Values are cut, not rounded: 59,999 ms is still 59 seconds. From one hour on the duration drops
// its seconds while the timestamp keeps them, so 5,430,000 ms reads 1h30m and 1:30:30. Negative
// input counts as zero.
TEST(Format, DurationsAndTimestamps) {
  struct Row {
    std::int64_t ms;
    const char* duration;
    const char* timestamp;
  };
  const Row rows[] = {
      {-5, "0s", "00:00"},           {0, "0s", "00:00"},
      {59'999, "59s", "00:59"},      {60'000, "1m00s", "01:00"},
      {307'000, "5m07s", "05:07"},   {3'599'999, "59m59s", "59:59"},
      {3'600'000, "1h00m", "1:00:00"}, {5'430'000, "1h30m", "1:30:30"},
      {45'296'000, "12h34m", "12:34:56"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Format::duration(row.ms), row.duration) << row.ms;
    EXPECT_EQ(Format::timestamp(row.ms), row.timestamp) << row.ms;
  }
}

// A bare number is milliseconds, and a negative one becomes 0. With colons, empty parts are
// skipped and two or three must remain, so "12::34" is read and "5:" is not. Parts may exceed 59:
// 99:99 is 5940 + 99 seconds. A minus belongs to its own part, so -1:30 is -60 + 30 seconds. A
// value too large for 64-bit milliseconds is an error.
TEST(Format, ParseTimestamp) {
  struct Row {
    const char* text;
    std::optional<std::int64_t> ms;  // none: the "Could not read" error
  };
  const Row rows[] = {
      {"1500", 1500},       {"-40", 0},          {"12:34", 754'000},   {"1:02:03", 3'723'000},
      {"99:99", 6'039'000}, {"12::34", 754'000}, {":12:34", 754'000},  {"-1:30", -30'000},
      {" 05:07\t", 307'000}, {"+1:00", 60'000},  {"1:2:3:4", std::nullopt}, {"12:ab", std::nullopt},
      {"", std::nullopt},   {"abc", std::nullopt}, {"12", 12}, {"5:", std::nullopt},
      {"9999999999999999:00", std::nullopt},
  };
  for (const auto& row : rows) {
    if (row.ms) {
      EXPECT_EQ(Format::parseTimestamp(row.text, "start"), *row.ms) << row.text;
      continue;
    }
    try {
      Format::parseTimestamp(row.text, "end");
      // Reached only when nothing was thrown; without it, text that is wrongly accepted would pass
      // unnoticed.
      ADD_FAILURE() << row.text << " was read";
    } catch (const ToolError& error) {
      EXPECT_EQ(error.message(), "Could not read \"end\": \"" + std::string(row.text) +
                                     "\".\nUse a time offset within the meeting as \"MM:SS\" or \"HH:MM:SS\" "
                                     "\u2014 the same form timestamps are reported in (for example \"12:34\").")
          << row.text;
    }
  }
}

TEST(Format, TimeZoneNoteFollowsDaylightSavingTime) {
  struct Row {
    const char* zone;
    int month;
    const char* expected;
  };
  // The same zone in July and January shows that the offset is taken for the given date. The
  // half-hour zones check the minutes, also behind a minus sign.
  const Row rows[] = {
      {"Europe/Berlin", 7, "times in Europe/Berlin (+02:00)"},
      {"Europe/Berlin", 1, "times in Europe/Berlin (+01:00)"},
      {"Asia/Kolkata", 7, "times in Asia/Kolkata (+05:30)"},
      {"America/St_Johns", 1, "times in America/St_Johns (-03:30)"},
      {"America/New_York", 1, "times in America/New_York (-05:00)"},
      {"UTC", 7, "times in UTC (+00:00)"},
  };
  for (const auto& row : rows) {
    Calendar calendar = *Calendar::inZone(row.zone);
    EXPECT_EQ(Format::timezoneNote(calendar, *calendar.date(2026, row.month, 15, 12)), row.expected) << row.zone;
  }
}

TEST(Format, LocalTimesAreWrittenInTheCalendarsZone) {
  Calendar berlin = *Calendar::inZone("Europe/Berlin");
  Calendar tokyo = *Calendar::inZone("Asia/Tokyo");
  // Berlin is two hours ahead of UTC in July, so this is 21:30:59 UTC and already 06:30:59 on the
  // next day in Tokyo. The seconds are dropped, not rounded up.
  Date instant = *berlin.date(2026, 7, 1, 23, 30, 59);
  EXPECT_EQ(Format::dateTime(instant, berlin), "2026-07-01 23:30");
  EXPECT_EQ(Format::dateTime(instant, tokyo), "2026-07-02 06:30");
  EXPECT_EQ(Format::date(instant, tokyo), "2026-07-02");
  EXPECT_FALSE(Calendar::inZone("Not/AZone"));
}

TEST(Format, SourcesAndStateNotes) {
  EXPECT_EQ(Format::source(MeetingSource::meet), "Google Meet");
  EXPECT_EQ(Format::source(MeetingSource::slack), "Slack huddle");
  EXPECT_EQ(Format::source(MeetingSource::ego), "ego call");
  EXPECT_EQ(Format::source(MeetingSource::imported), "imported");

  struct Row {
    const char* name;
    MeetingState state;
    std::optional<std::string> note;
  };
  // A failure reason is put on one line: its ends are trimmed, and a tab or a CR LF pair becomes
  // one space, while a lone CR stays. States that need no remark give no note at all, which
  // differs from an empty one.
  const Row rows[] = {
      {"recording", MeetingState::recording{}, "still recording"},
      {"processing", MeetingState::processing{0.5, "x"}, "still transcribing"},
      {"failed on two lines", MeetingState::failed{"Disk full\r\nretry"}, "processing failed: Disk full retry"},
      {"failed with tab and lone CR", MeetingState::failed{" a\tb\rc "}, "processing failed: a b\rc"},
      {"failed blank reason", MeetingState::failed{"   "}, "processing failed: "},
      {"pending summary", MeetingState::pendingSummary{}, std::nullopt},
      {"done", MeetingState::done{}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(Format::stateNote(row.state), row.note) << row.name;
}

}  // namespace
}  // namespace vorn
