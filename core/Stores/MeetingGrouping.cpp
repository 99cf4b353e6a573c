#include "Stores/MeetingGrouping.hpp"

#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "Platform/Locale.hpp"

namespace vorn {

namespace {

UDate toUDate(Date date) { return date.timeIntervalSince1970() * 1000.0; }

// Newest created first; equal instants by id text descending. UUID orders by its bytes,
// which is the order of its upper-case hexadecimal text.
bool listedBefore(const Meeting* a, const Meeting* b) {
  if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
  return a->id > b->id;
}

// meetingDateGroup() with the calendar work for `now` done once. A list of thousands of
// meetings would otherwise clone the calendar and compute its fields several times per
// meeting, which costs more than a frame. The result is the same for every date: today
// and yesterday compare the same calendar days, and the week is the same interval.
class DateSections {
 public:
  DateSections(Date now, const icu::Calendar& calendar) : calendar_(calendar.clone()), now_(toUDate(now)) {
    if (!calendar_) return;
    UErrorCode status = U_ZERO_ERROR;
    today_ = dayOf(now_, status);
    todayKnown_ = U_SUCCESS(status);

    status = U_ZERO_ERROR;
    calendar_->setTime(now_, status);
    calendar_->add(UCAL_DATE, -1, status);
    const UDate dayBefore = calendar_->getTime(status);
    if (U_SUCCESS(status)) yesterday_ = dayOf(dayBefore, status);
    yesterdayKnown_ = U_SUCCESS(status);

    // The week holding `now`: from the start of its first weekday to seven days later.
    status = U_ZERO_ERROR;
    calendar_->setTime(now_, status);
    const int back = (calendar_->get(UCAL_DAY_OF_WEEK, status) - calendar_->getFirstDayOfWeek(status) + 7) % 7;
    calendar_->set(UCAL_HOUR_OF_DAY, 0);
    calendar_->set(UCAL_MINUTE, 0);
    calendar_->set(UCAL_SECOND, 0);
    calendar_->set(UCAL_MILLISECOND, 0);
    calendar_->add(UCAL_DATE, -back, status);
    weekStart_ = calendar_->getTime(status);
    calendar_->add(UCAL_DATE, 7, status);
    weekEnd_ = calendar_->getTime(status);
    weekKnown_ = U_SUCCESS(status);
  }

  MeetingDateGroup group(Date date) {
    const UDate when = toUDate(date);
    // A calendar day lasts far less than three days in every time zone, so a date further
    // than that from now shares its day neither with today nor with yesterday, and needs
    // no calendar work of its own. (A NaN date fails the test too.)
    if (calendar_ && std::abs(when - now_) < kNear) {
      UErrorCode status = U_ZERO_ERROR;
      const Day day = dayOf(when, status);
      if (U_SUCCESS(status)) {
        if (todayKnown_ && day == today_) return MeetingDateGroup::today;
        if (todayKnown_ && yesterdayKnown_ && day == yesterday_) return MeetingDateGroup::yesterday;
      }
    }
    if (weekKnown_ && when >= weekStart_ && when < weekEnd_) return MeetingDateGroup::thisWeek;
    return MeetingDateGroup::earlier;
  }

 private:
  static constexpr double kNear = 3 * 86'400'000.0;

  struct Day {
    int era = 0, year = 0, dayOfYear = 0;
    friend bool operator==(const Day&, const Day&) = default;
  };

  Day dayOf(UDate instant, UErrorCode& status) {
    calendar_->setTime(instant, status);
    return Day{calendar_->get(UCAL_ERA, status), calendar_->get(UCAL_YEAR, status),
               calendar_->get(UCAL_DAY_OF_YEAR, status)};
  }

  std::unique_ptr<icu::Calendar> calendar_;
  UDate now_;
  Day today_, yesterday_;
  bool todayKnown_ = false, yesterdayKnown_ = false, weekKnown_ = false;
  UDate weekStart_ = 0, weekEnd_ = 0;
};

}  // namespace

std::vector<MeetingSection> groupMeetings(const std::vector<Meeting>& meetings, LibraryTab tab, Date now,
                                          const icu::Calendar& calendar) {
  std::vector<const Meeting*> listed;
  listed.reserve(meetings.size());
  for (const Meeting& meeting : meetings) {
    if (accepts(tab, meeting.source)) listed.push_back(&meeting);
  }
  // The list is kept in this order almost always; checking is cheaper than sorting.
  if (!std::is_sorted(listed.begin(), listed.end(), listedBefore)) {
    std::stable_sort(listed.begin(), listed.end(), listedBefore);
  }

  DateSections sections(now, calendar);
  std::array<std::vector<Meeting>, 4> groups;
  for (const Meeting* meeting : listed) {
    groups[static_cast<std::size_t>(sections.group(meeting->createdAt))].push_back(*meeting);
  }
  std::vector<MeetingSection> result;
  for (MeetingDateGroup group : allCases<MeetingDateGroup>()) {
    auto& list = groups[static_cast<std::size_t>(group)];
    if (!list.empty()) result.push_back(MeetingSection{group, std::move(list)});
  }
  return result;
}

std::unique_ptr<icu::Calendar> userCalendar() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  if (!zone || *zone == icu::TimeZone::getUnknown()) zone.reset(icu::TimeZone::createTimeZone("UTC"));
  const std::string locale = Locale::current().identifier();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(
      icu::Calendar::createInstance(zone.release(), icu::Locale::createCanonical(locale.c_str()), status));
  if (U_FAILURE(status) || !calendar) {
    status = U_ZERO_ERROR;
    calendar.reset(icu::Calendar::createInstance(icu::TimeZone::createTimeZone("UTC"), icu::Locale::getRoot(), status));
  }
  return calendar;
}

}  // namespace vorn
