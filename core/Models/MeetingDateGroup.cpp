/*
 * Sorts a date into today, yesterday, this week or earlier, as seen from a given now in the
 * caller's calendar and time zone. The tests run from narrowest to widest, so yesterday wins even
 * when it falls within this week.
 */
#include "Models/MeetingDateGroup.hpp"

#include <memory>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {
namespace {

UDate toUDate(Date date) { return date.timeIntervalSince1970() * 1000.0; }

struct Day {
  int era, year, dayOfYear;
  friend bool operator==(const Day&, const Day&) = default;
};

Day dayOf(icu::Calendar& calendar, UDate instant, UErrorCode& status) {
  calendar.setTime(instant, status);
  return Day{calendar.get(UCAL_ERA, status), calendar.get(UCAL_YEAR, status),
             calendar.get(UCAL_DAY_OF_YEAR, status)};
}

}  // namespace

std::string displayName(MeetingDateGroup group) {
  static constexpr std::array<std::string_view, 4> kKeys{"Today", "Yesterday", "This Week", "Earlier"};
  return VornCoreL10n::string(kKeys[static_cast<std::size_t>(group)]);
}

MeetingDateGroup meetingDateGroup(Date date, Date now, const icu::Calendar& calendar) {
  UErrorCode status = U_ZERO_ERROR;
  // Setting and adding change a calendar, so the work is done on a copy.
  const std::unique_ptr<icu::Calendar> cal(calendar.clone());
  if (!cal) return MeetingDateGroup::earlier;
  const UDate when = toUDate(date);
  const Day day = dayOf(*cal, when, status);

  // Success is checked too, since fields read after an ICU error could match by accident.
  if (dayOf(*cal, toUDate(now), status) == day && U_SUCCESS(status)) return MeetingDateGroup::today;

  cal->setTime(toUDate(now), status);
  // Steps back one calendar day, not 24 hours, so a daylight-saving change does not shift the
  // result.
  cal->add(UCAL_DATE, -1, status);
  if (U_SUCCESS(status) && dayOf(*cal, cal->getTime(status), status) == day && U_SUCCESS(status)) {
    return MeetingDateGroup::yesterday;
  }

  // The week holding `now`: from the start of its first weekday to seven days later.
  status = U_ZERO_ERROR;
  cal->setTime(toUDate(now), status);
  // Days since the week began: with Monday (2) first and now on Sunday (1), (1 - 2 + 7) % 7 = 6.
  const int back = (cal->get(UCAL_DAY_OF_WEEK, status) - cal->getFirstDayOfWeek(status) + 7) % 7;
  cal->set(UCAL_HOUR_OF_DAY, 0);
  cal->set(UCAL_MINUTE, 0);
  cal->set(UCAL_SECOND, 0);
  cal->set(UCAL_MILLISECOND, 0);
  cal->add(UCAL_DATE, -back, status);
  const UDate weekStart = cal->getTime(status);
  cal->add(UCAL_DATE, 7, status);
  const UDate weekEnd = cal->getTime(status);
  if (U_SUCCESS(status) && when >= weekStart && when < weekEnd) return MeetingDateGroup::thisWeek;
  return MeetingDateGroup::earlier;
}

}  // namespace vorn
