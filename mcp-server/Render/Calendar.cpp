/*
 * Does time-zone-aware date arithmetic, parsing of wall-clock fields and pattern formatting on top
 * of ICU. Copies of a calendar share one implementation object, which owns the zone, its
 * identifier and a cache of formatters. Arithmetic builds a fresh ICU calendar for each call and
 * so needs no lock, while formatting goes through the shared cache under a mutex. ICU counts in
 * milliseconds and Date in seconds, so values are scaled at each crossing.
 */
#include "Render/Calendar.hpp"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <climits>
#include <map>
#include <mutex>

namespace vorn {

struct Calendar::Impl {
  std::unique_ptr<icu::TimeZone> zone;
  std::string identifier;
  // Formatters are costly to build and not safe to share between threads unguarded.
  mutable std::mutex mutex;
  // Keyed by pattern; std::less<> allows a lookup by string_view without building a string.
  // Entries stay as long as the shared object, so patterns should come from a small fixed set.
  mutable std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>, std::less<>> formatters;

  // A new calendar set to `date`, which the caller may modify freely because ICU copies the zone
  // into it. Null when ICU reports an error, so callers test the result before use.
  std::unique_ptr<icu::Calendar> calendarAt(Date date) const {
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(*zone, icu::Locale("en_US_POSIX"), status);
    calendar->setTime(date.timeIntervalSince1970() * 1000.0, status);
    return U_SUCCESS(status) ? std::move(calendar) : nullptr;
  }
};

namespace {

std::shared_ptr<Calendar::Impl> makeImpl(std::unique_ptr<icu::TimeZone> zone) {
  auto impl = std::make_shared<Calendar::Impl>();
  icu::UnicodeString id;
  // The identifier has to be read before the zone is moved into the implementation.
  zone->getID(id);
  id.toUTF8String(impl->identifier);
  impl->zone = std::move(zone);
  return impl;
}

Date fromUDate(UDate milliseconds) { return Date::fromSecondsSince1970(milliseconds / 1000.0); }

// The ICU field decides how adding() behaves: day, week, month and year steps keep the wall-clock
// time, whereas hour, minute and second steps add elapsed time. Across a spring change, one day
// may therefore be 23 hours, but 24 hours stay 24.
UCalendarDateFields field(Calendar::Component component) {
  switch (component) {
    case Calendar::Component::year: return UCAL_YEAR;
    case Calendar::Component::month: return UCAL_MONTH;
    case Calendar::Component::week: return UCAL_WEEK_OF_YEAR;
    case Calendar::Component::day: return UCAL_DAY_OF_MONTH;
    case Calendar::Component::hour: return UCAL_HOUR_OF_DAY;
    case Calendar::Component::minute: return UCAL_MINUTE;
    case Calendar::Component::second: return UCAL_SECOND;
  }
  return UCAL_DAY_OF_MONTH;
}

}  // namespace

Calendar Calendar::current() {
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
  // An empty or unreadable TZ means UTC to the C library; say so rather than "Etc/Unknown".
  if (!zone || *zone == icu::TimeZone::getUnknown()) zone.reset(icu::TimeZone::createTimeZone("UTC"));
  return Calendar(makeImpl(std::move(zone)));
}

std::optional<Calendar> Calendar::inZone(std::string_view identifier) {
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(identifier.data(), identifier.size()))));
  // ICU answers an unrecognized identifier with its "unknown" zone, which behaves like GMT, rather
  // than with null. Without this comparison a misspelled zone would quietly give GMT times.
  if (!zone || *zone == icu::TimeZone::getUnknown()) return std::nullopt;
  return Calendar(makeImpl(std::move(zone)));
}

const std::string& Calendar::timeZoneIdentifier() const { return impl_->identifier; }

int Calendar::secondsFromGMT(Date at) const {
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  // `false` says that the time passed is UTC, not local wall time. Both offsets come back in
  // milliseconds: Berlin in summer gives 3600000 + 3600000, hence 7200 seconds.
  impl_->zone->getOffset(at.timeIntervalSince1970() * 1000.0, false, raw, dst, status);
  return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

std::optional<Date> Calendar::adding(Component component, std::int64_t count, Date date) const {
  // ICU's add takes a 32-bit count, so a larger one is refused here instead of being cut down by
  // the cast below.
  if (count < INT32_MIN || count > INT32_MAX) return std::nullopt;
  auto calendar = impl_->calendarAt(date);
  if (!calendar) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  calendar->add(field(component), static_cast<int32_t>(count), status);
  UDate result = calendar->getTime(status);
  // One check covers both calls, since ICU functions do nothing once the status holds a failure.
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(result);
}

Date Calendar::startOfDay(Date date) const {
  auto calendar = impl_->calendarAt(date);
  if (!calendar) return date;
  UErrorCode status = U_ZERO_ERROR;
  // Only the time fields are replaced; the local year, month and day set from `date` remain. ICU
  // recomputes the instant in getTime, so where a clock change skips midnight the result is the
  // moment after the gap, such as 01:00. If ICU fails, `date` comes back unchanged.
  calendar->set(UCAL_HOUR_OF_DAY, 0);
  calendar->set(UCAL_MINUTE, 0);
  calendar->set(UCAL_SECOND, 0);
  calendar->set(UCAL_MILLISECOND, 0);
  UDate result = calendar->getTime(status);
  return U_SUCCESS(status) ? fromUDate(result) : date;
}

std::optional<Date> Calendar::date(int year, int month, int day, int hour, int minute, int second) const {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Fields are checked by hand because an ICU calendar is lenient by default and would turn 30
  // February into a day in March. The table allows 29 days for February; the leap-year test below
  // then refuses 29 February in 1900 but accepts it in 2000.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return std::nullopt;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  auto calendar = impl_->calendarAt(Date{});
  if (!calendar) return std::nullopt;
  // The calendar was made at an arbitrary date just to get the zone; clearing it removes that
  // date's fields, milliseconds included. ICU months start at 0, hence `month - 1`.
  calendar->clear();
  calendar->set(year, month - 1, day, hour, minute, second);
  UErrorCode status = U_ZERO_ERROR;
  UDate result = calendar->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(result);
}

std::string Calendar::format(Date date, std::string_view pattern) const {
  // Held until the text is written, not just for the lookup, because formatting changes the
  // formatter's internal state.
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->formatters.find(pattern);
  if (found == impl_->formatters.end()) {
    UErrorCode status = U_ZERO_ERROR;
    auto formatter = std::make_unique<icu::SimpleDateFormat>(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), pattern.size())), icu::Locale("en_US_POSIX"),
        status);
    // A pattern ICU refuses gives an empty string and is not cached.
    if (U_FAILURE(status)) return {};
    formatter->setTimeZone(*impl_->zone);
    found = impl_->formatters.emplace(std::string(pattern), std::move(formatter)).first;
  }
  icu::UnicodeString text;
  found->second->format(date.timeIntervalSince1970() * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

}  // namespace vorn
