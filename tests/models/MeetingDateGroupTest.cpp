#include <gtest/gtest.h>

#include <memory>

#include <unicode/calendar.h>
#include <unicode/timezone.h>

#include "Models/MeetingDateGroup.hpp"

namespace vorn {
namespace {

// A Gregorian calendar in `zone` whose weeks start on `firstWeekday` (UCAL_SUNDAY, …).
std::unique_ptr<icu::Calendar> calendar(const char* zone, UCalendarDaysOfWeek firstWeekday) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(
      icu::Calendar::createInstance(icu::TimeZone::createTimeZone(zone), icu::Locale("en_US"), status));
  EXPECT_TRUE(U_SUCCESS(status));
  cal->setFirstDayOfWeek(firstWeekday);
  return cal;
}

// The instant of a wall-clock time in the calendar's zone.
Date at(const icu::Calendar& base, int year, int month, int day, int hour, int minute) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> cal(base.clone());
  cal->clear();
  cal->set(year, month - 1, day, hour, minute, 0);
  return Date::fromSecondsSince1970(cal->getTime(status) / 1000.0);
}

TEST(MeetingDateGroup, GroupsByDayAndWeekInTheCalendar) {
  // Wednesday 2025-03-12, 10:00 in Berlin; weeks start on Monday 2025-03-10.
  const auto monday = calendar("Europe/Berlin", UCAL_MONDAY);
  const Date now = at(*monday, 2025, 3, 12, 10, 0);
  struct Row {
    const char* name;
    int day, hour, minute;
    MeetingDateGroup expected;
  };
  const Row rows[] = {
      {"earlier today", 12, 0, 0, MeetingDateGroup::today},
      {"later today", 12, 23, 59, MeetingDateGroup::today},
      {"one minute before midnight yesterday", 11, 23, 59, MeetingDateGroup::yesterday},
      {"start of yesterday", 11, 0, 0, MeetingDateGroup::yesterday},
      {"first day of the week", 10, 0, 0, MeetingDateGroup::thisWeek},
      {"later this week", 15, 12, 0, MeetingDateGroup::thisWeek},
      {"last day of the week", 16, 23, 59, MeetingDateGroup::thisWeek},
      {"next week", 17, 0, 0, MeetingDateGroup::earlier},
      {"last week", 9, 23, 59, MeetingDateGroup::earlier},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(meetingDateGroup(at(*monday, 2025, 3, row.day, row.hour, row.minute), now, *monday), row.expected)
        << row.name;
  }

  // With Sunday as first weekday, Sunday 9th joins this week and Sunday 16th does not.
  const auto sunday = calendar("Europe/Berlin", UCAL_SUNDAY);
  EXPECT_EQ(meetingDateGroup(at(*sunday, 2025, 3, 9, 12, 0), now, *sunday), MeetingDateGroup::thisWeek);
  EXPECT_EQ(meetingDateGroup(at(*sunday, 2025, 3, 16, 12, 0), now, *sunday), MeetingDateGroup::earlier);
}

TEST(MeetingDateGroup, ReckonsDaysInTheCalendarsZone) {
  // 23:30 UTC on the 11th is already the 12th in Shanghai.
  const auto shanghai = calendar("Asia/Shanghai", UCAL_MONDAY);
  const Date now = Date::fromSecondsSince1970(1741738200);  // 2025-03-12T00:10:00Z, 08:10 in Shanghai
  const Date lateOn11thUTC = Date::fromSecondsSince1970(1741735800);  // 2025-03-11T23:30:00Z
  EXPECT_EQ(meetingDateGroup(lateOn11thUTC, now, *shanghai), MeetingDateGroup::today);
  const auto utc = calendar("UTC", UCAL_MONDAY);
  EXPECT_EQ(meetingDateGroup(lateOn11thUTC, now, *utc), MeetingDateGroup::yesterday);
}

TEST(MeetingDateGroup, YesterdayAcrossAWeekStartStaysYesterday) {
  // Monday 10:00; yesterday is Sunday of the previous week.
  const auto monday = calendar("UTC", UCAL_MONDAY);
  const Date now = at(*monday, 2025, 3, 10, 10, 0);
  EXPECT_EQ(meetingDateGroup(at(*monday, 2025, 3, 9, 8, 0), now, *monday), MeetingDateGroup::yesterday);
  EXPECT_EQ(meetingDateGroup(at(*monday, 2025, 3, 8, 8, 0), now, *monday), MeetingDateGroup::earlier);
  EXPECT_EQ(displayName(MeetingDateGroup::thisWeek), "This Week");
}

}  // namespace
}  // namespace vorn
