/*
 * Checks how texts become points in time: amounts counted back from a given moment, absolute
 * dates, and the move of a plain date to the end of its day. The parsers return nothing for a text
 * they can't read, and the last function takes both the text and its parsed time. Results are
 * compared as Berlin local time.
 */
#include <gtest/gtest.h>

#include "Render/Format.hpp"
#include "Render/TimeRange.hpp"

namespace vorn {
namespace {

class TimeRangeTest : public ::testing::Test {
 protected:
  // A fixed zone keeps the results independent of the machine's own, and "now" is built from it,
  // so it has to come first.
  Calendar berlin = *Calendar::inZone("Europe/Berlin");
  // 2026-07-15 12:00 in Berlin (summer time, UTC+2).
  Date now = *berlin.date(2026, 7, 15, 12, 0, 0);

  // Failure becomes the word "absent", so one column of a table can expect either a time or a
  // rejection.
  std::string local(std::optional<Date> date) const {
    return date ? berlin.format(*date, "yyyy-MM-dd HH:mm:ss.SSS") : "absent";
  }
};

TEST_F(TimeRangeTest, RelativeAmountsCountBackFromNow) {
  struct Row {
    const char* text;
    const char* expected;
  };
  // A sign makes no difference: "+7d" and "-7d" both go back. A bare "m" means months, and minutes
  // need the "T": "90m" is seven and a half years, "PT1M" one minute. Repeated units add up, so
  // "p1d1d" is two days. Zero is accepted as "P0D" but not as "0d", and amounts too large to hold
  // are rejected.
  const Row rows[] = {
      {"7d", "2026-07-08 12:00:00.000"},     {"7D", "2026-07-08 12:00:00.000"},
      {"+7d", "2026-07-08 12:00:00.000"},    {"-7d", "2026-07-08 12:00:00.000"},
      {"P7D", "2026-07-08 12:00:00.000"},    {"-p7d", "2026-07-08 12:00:00.000"},
      {"1w", "2026-07-08 12:00:00.000"},     {"5h", "2026-07-15 07:00:00.000"},
      {"PT5H", "2026-07-15 07:00:00.000"},   {"P1DT2H30M", "2026-07-14 09:30:00.000"},
      {"P1M", "2026-06-15 12:00:00.000"},    {"PT1M", "2026-07-15 11:59:00.000"},
      {"1m", "2026-06-15 12:00:00.000"},     {"90m", "2019-01-15 12:00:00.000"},
      {"2y", "2024-07-15 12:00:00.000"},     {"P0D", "2026-07-15 12:00:00.000"},
      {"p1d1d", "2026-07-13 12:00:00.000"},  {"-P1Y10M10D", "2024-09-05 12:00:00.000"},
      {"P", "absent"},   {"PT", "absent"},  {"PD", "absent"},   {"P1.5D", "absent"}, {"P-1D", "absent"},
      {"P1X", "absent"}, {"P1D2", "absent"}, {"P1H", "absent"}, {"0d", "absent"},    {"d", "absent"},
      {"7", "absent"},   {"7 days", "absent"}, {"--3d", "absent"}, {"1.5d", "absent"}, {"", "absent"},
      {"P99999999999999999999D", "absent"}, {"9999999999y", "absent"},
  };
  for (const auto& row : rows) EXPECT_EQ(local(TimeRange::relative(row.text, now, berlin)), row.expected) << row.text;
}

TEST_F(TimeRangeTest, MonthArithmeticClampsAndDaysKeepWallClockAcrossDST) {
  Date march31 = *berlin.date(2026, 3, 31, 10, 0, 0);
  EXPECT_EQ(local(TimeRange::relative("1m", march31, berlin)), "2026-02-28 10:00:00.000");
  // 2026-03-29 is the spring-forward day in Berlin: one day back keeps 10:00.
  Date march30 = *berlin.date(2026, 3, 30, 10, 0, 0);
  // Going back 48 hours instead of two calendar days would give 09:00, as the 29th has only 23
  // hours.
  EXPECT_EQ(local(TimeRange::relative("2d", march30, berlin)), "2026-03-28 10:00:00.000");
}

TEST_F(TimeRangeTest, AbsoluteDatesAndTimes) {
  struct Row {
    const char* text;
    const char* expected;  // Berlin local time
  };
  // A text with a zone is converted: 09:00 at +08:00 is 01:00 UTC and 03:00 in Berlin. Without one
  // it is taken as local time. Impossible dates are rejected, not carried into the next month, and
  // blanks at the end are not trimmed here.
  const Row rows[] = {
      {"2026-07-01T09:00:00Z", "2026-07-01 11:00:00.000"},
      {"2026-07-01T09:00:00+08:00", "2026-07-01 03:00:00.000"},
      {"2026-07-01T09:00:00.250Z", "2026-07-01 11:00:00.250"},
      {"2026-07-01T09:00:00", "2026-07-01 09:00:00.000"},
      {"2026-07-01T09:00", "2026-07-01 09:00:00.000"},
      {"2026-07-01 14:30:15", "2026-07-01 14:30:15.000"},
      {"2026-07-01 14:30", "2026-07-01 14:30:00.000"},
      {"2026-07-01", "2026-07-01 00:00:00.000"},
      {"2026/07/01", "2026-07-01 00:00:00.000"},
      {"2026-7-1", "2026-07-01 00:00:00.000"},
      {"2026-02-30", "absent"},
      {"2026-13-01", "absent"},
      {"2026-07-01T25:00", "absent"},
      {"2026/07/01 09:00", "absent"},
      {"2026-07-01T09:00:00+0800", "absent"},
      {"2026-07-01 ", "absent"},
      {"yesterday", "absent"},
  };
  for (const auto& row : rows) EXPECT_EQ(local(TimeRange::absolute(row.text, berlin)), row.expected) << row.text;
}

TEST_F(TimeRangeTest, EndOfDayLooksOnlyAtTheText) {
  struct Row {
    const char* text;
    Date parsed;
    const char* expected;
  };
  Date midnight = *berlin.date(2026, 7, 1);
  Date evening = *berlin.date(2026, 7, 1, 18, 0, 0);
  // In these rows the texts of ten characters, once trimmed, move to the last millisecond of the
  // parsed day, even "-P1Y10M10D". Shorter and longer ones keep their time.
  const Row rows[] = {
      {"2026-07-01", midnight, "2026-07-01 23:59:59.999"},
      {" 2026/07/01\t", midnight, "2026-07-01 23:59:59.999"},
      {"2026-07-01 18:00", evening, "2026-07-01 18:00:00.000"},
      {"2026-7-1", midnight, "2026-07-01 00:00:00.000"},
      {"-P1Y10M10D", evening, "2026-07-01 23:59:59.999"},
      {"7d", evening, "2026-07-01 18:00:00.000"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(local(TimeRange::endOfDayIfDateOnly(row.text, row.parsed, berlin)), row.expected) << row.text;
  }
}

}  // namespace
}  // namespace vorn
