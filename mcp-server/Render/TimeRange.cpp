/*
 * Turns the text of a time bound into an instant, either by stepping back from now or by reading a
 * calendar date. relative gets an Amount from parseShorthand or parseISODuration and subtracts its
 * pairs one after another. absolute tries the form with a zone first and falls back to local
 * patterns that the calendar resolves. endOfDayIfDateOnly can then widen a bare date to the end of
 * its day, for which it needs the text as well as the instant parsed from it.
 */
#include "Render/TimeRange.hpp"

#include <cctype>
#include <cmath>

#include "Render/Format.hpp"
#include "Render/TextForms.hpp"

namespace vorn::TimeRange {

using Component = Calendar::Component;

namespace {

// The cast matters: std::tolower and std::toupper are undefined for negative values, which a plain
// char may hold for non-ASCII bytes.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Scans "<digits><unit>…" with the unit table of one side of the "T".
bool scanDuration(std::string_view part, bool timePart, Amount& amount) {
  // Holds the digits read since the last unit; being absent differs from a zero, so "0D" is
  // accepted while a bare "D" is not.
  std::optional<std::int64_t> number;
  for (char c : part) {
    if (c >= '0' && c <= '9') {
      std::int64_t value = number.value_or(0);
      // A count beyond the signed 64-bit range rejects the whole text instead of wrapping round.
      if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) return false;
      number = value;
      continue;
    }
    // The side of the "T" decides what "M" means: months before it, minutes after it.
    std::optional<Component> component;
    if (!timePart) {
      if (c == 'Y') component = Component::year;
      if (c == 'M') component = Component::month;
      if (c == 'W') component = Component::week;
      if (c == 'D') component = Component::day;
    } else {
      if (c == 'H') component = Component::hour;
      if (c == 'M') component = Component::minute;
      if (c == 'S') component = Component::second;
    }
    if (!component || !number) return false;
    amount.emplace_back(*component, *number);
    number.reset();
  }
  // Digits left without a unit fail, as in "1D7". An empty part passes, which lets "T5H" have
  // nothing before the "T".
  return !number;
}

// Reads exactly `minDigits` to `maxDigits` ASCII digits at `i`.
bool digits(std::string_view s, std::size_t& i, int minDigits, int maxDigits, int& value) {
  // Reading stops at maxDigits even if more digits follow, so the caller's next check has to
  // reject them. On failure `i` may already have moved; the callers here then give up or return at
  // once.
  int count = 0;
  value = 0;
  while (i < s.size() && count < maxDigits && s[i] >= '0' && s[i] <= '9') {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++count;
  }
  return count >= minDigits;
}

bool literal(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as the end of the previous year, which puts the leap day last. For
  // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  y -= m <= 2;
  // Division truncates toward zero, so 399 is taken off a negative year to round down: year -1
  // falls in era -1 with yoe 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool validDay(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// "yyyy-MM-ddTHH:mm:ss[.fff…](Z|±HH:MM)"
std::optional<Date> internetDateTime(std::string_view s) {
  std::size_t i = 0;
  int year, month, day, hour, minute, second;
  // The chain stops at the first mismatch, and digits sets its output before reading, so none of
  // the uninitialised fields is used unless it was parsed.
  if (!digits(s, i, 4, 4, year) || !literal(s, i, '-') || !digits(s, i, 2, 2, month) || !literal(s, i, '-') ||
      !digits(s, i, 2, 2, day) || !(literal(s, i, 'T') || literal(s, i, 't')) || !digits(s, i, 2, 2, hour) ||
      !literal(s, i, ':') || !digits(s, i, 2, 2, minute) || !literal(s, i, ':') || !digits(s, i, 2, 2, second)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (literal(s, i, '.')) {
    double scale = 0.1;
    std::size_t begin = i;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) fraction += (s[i] - '0') * scale;
    // A point must be followed by at least one digit, so "09:00:00.Z" is refused.
    if (i == begin) return std::nullopt;
  }
  int offset = 0;
  if (literal(s, i, 'Z') || literal(s, i, 'z')) {
    offset = 0;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int offsetHours, offsetMinutes;
    if (!digits(s, i, 2, 2, offsetHours) || !literal(s, i, ':') || !digits(s, i, 2, 2, offsetMinutes) ||
        offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offset = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  // The whole text must be used up. A leap second written as 60 is refused too.
  if (i != s.size() || !validDay(year, month, day) || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // The offset is subtracted to reach UTC: 09:00:00+02:00 has an offset of 7200 seconds and
  // becomes 07:00:00 UTC.
  double seconds = static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 + hour * 3600 + minute * 60 +
                   second - offset;
  return Date::fromSecondsSince1970(seconds + fraction);
}

// One of the local patterns: a date with "-" (optionally a time after "T" or a blank,
// with or without seconds) or with "/" (date only).
std::optional<Date> localDateTime(std::string_view s, const Calendar& calendar) {
  std::size_t i = 0;
  int year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(s, i, 4, 4, year) || i >= s.size()) return std::nullopt;
  // The first separator is remembered and must appear again after the month, so "2026-07/01"
  // fails. It also decides below whether a time may follow.
  char separator = s[i];
  if (separator != '-' && separator != '/') return std::nullopt;
  ++i;
  if (!digits(s, i, 1, 2, month) || !literal(s, i, separator) || !digits(s, i, 1, 2, day)) return std::nullopt;
  if (i < s.size()) {
    if (separator != '-' || !(literal(s, i, 'T') || literal(s, i, ' '))) return std::nullopt;
    if (!digits(s, i, 1, 2, hour) || !literal(s, i, ':') || !digits(s, i, 1, 2, minute)) return std::nullopt;
    // Seconds may be missing, but once anything follows the minutes it has to be ":" and digits. A
    // trailing zone such as "Z" therefore fails here.
    if (i < s.size() && (!literal(s, i, ':') || !digits(s, i, 1, 2, second))) return std::nullopt;
    if (i != s.size()) return std::nullopt;
  }
  return calendar.date(year, month, day, hour, minute, second);
}

}  // namespace

std::optional<Amount> parseShorthand(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<Component> component;
  // Minutes have no shorthand because "m" is taken by months; "PT5M" expresses them.
  switch (lower(text.back())) {
    case 'h': component = Component::hour; break;
    case 'd': component = Component::day; break;
    case 'w': component = Component::week; break;
    case 'm': component = Component::month; break;
    case 'y': component = Component::year; break;
    default: return std::nullopt;
  }
  auto count = Format::parseInteger(text.substr(0, text.size() - 1));
  // Zero is refused here, unlike in the ISO form, and so is a negative count left after relative
  // has dropped one sign.
  if (!count || *count <= 0) return std::nullopt;
  return Amount{{*component, *count}};
}

std::optional<Amount> parseISODuration(std::string_view text) {
  std::string upperText;
  // scanDuration compares with capitals, so the case is folded once before the split.
  for (char c : text) upperText += upper(c);
  std::string_view all = upperText;
  // "1DT2H" splits into "1D" and "2H". A second "T" stays in the time part and fails there, since
  // it is no unit.
  std::size_t t = all.find('T');
  std::string_view datePart = all.substr(0, t);
  std::string_view timePart = t == std::string_view::npos ? std::string_view{} : all.substr(t + 1);
  Amount amount;
  if (!scanDuration(datePart, false, amount) || !scanDuration(timePart, true, amount)) return std::nullopt;
  // Both scans accept an empty part, so a bare "P" or "PT" gets this far and is turned away here.
  if (amount.empty()) return std::nullopt;
  return amount;
}

std::optional<Date> relative(std::string_view text, Date now, const Calendar& calendar) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  std::optional<Amount> amount;
  if (!text.empty() && (text.front() == 'P' || text.front() == 'p')) {
    amount = parseISODuration(text.substr(1));
  } else {
    amount = parseShorthand(text);
  }
  if (!amount || amount->empty()) return std::nullopt;
  Date result = now;
  // Every step starts from the previous result, and the written order is kept because month and
  // day steps do not always give the same instant when swapped.
  for (const auto& [component, count] : *amount) {
    // Both parsers yield counts of zero or more, so negating one cannot overflow.
    auto stepped = calendar.adding(component, -count, result);
    if (!stepped) return std::nullopt;
    result = *stepped;
  }
  return result;
}

std::optional<Date> absolute(std::string_view text, const Calendar& calendar) {
  if (auto instant = internetDateTime(text)) return instant;
  return localDateTime(text, calendar);
}

Date endOfDayIfDateOnly(std::string_view text, Date parsed, const Calendar& calendar) {
  std::string_view trimmed = trimBlanks(text);
  // "2026-07-01" qualifies. "2026-07-01T09:00" has 16 characters and a colon, and "7d" is too
  // short, so both keep their exact instant.
  bool bareDate = scalarCount(trimmed) == 10 && trimmed.find_first_of("-/") != std::string_view::npos &&
                  trimmed.find(':') == std::string_view::npos;
  if (!bareDate) return parsed;
  // Stepping to the next day's start, not adding 24 hours, keeps this right on days that a clock
  // change makes shorter or longer.
  auto nextDay = calendar.adding(Component::day, 1, calendar.startOfDay(parsed));
  if (!nextDay) return parsed;
  return nextDay->addingSeconds(-0.001);
}

}  // namespace vorn::TimeRange
