/*
 * Converts between instants and ISO 8601 text by way of a day count from 1970, with no use of the
 * C library's calendar or the local time zone. format() floors to a whole second, splits that into
 * days and seconds of the day and turns the days into a date. parse() checks layout and ranges
 * before it does the inverse arithmetic. Both report failure as an empty optional and share no
 * state.
 */
#include "Infra/JSON/Iso8601.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vorn::iso8601 {
namespace {

// Days between 1970-01-01 and the given proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years run from March here, so that a leap day comes last: January and February count with the
  // year before. For 2025-03-01, era is 5, yoe 25, doy 0 and doe 9131, which gives 5 * 146097 +
  // 9131 - 719468 = 20148.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// Inverse of daysFromCivil(), with mp counting months from March: 20148 gives era 5, doe 9131, yoe
// 25, doy 0 and mp 0, hence 1 March 2025.
Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t width, unsigned& value) {
  if (pos + width > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<std::string> format(Date date) {
  const double since1970 = std::floor(date.timeIntervalSince1970());
  // 0000-01-01 and 10000-01-01 in seconds since 1970.
  if (!std::isfinite(since1970) || since1970 < -62167219200.0 || since1970 >= 253402300800.0) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::int64_t>(since1970);
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Integer division truncates toward zero, so a second before 1970 must be moved into the day
  // before: -1 becomes day -1 with rest 86399, which is 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  const Civil c = civilFromDays(days);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(c.year),
                c.month, c.day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return std::string(buffer);
}

std::optional<Date> parse(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // The length test comes first: it covers the single characters read here and leaves at least one
  // for the zone.
  if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is checked before daysInMonth(), which uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(19);
  if (zone != "Z") {
    unsigned oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (zone[0] == '+' ? 1 : -1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
  }
  // A positive offset means local time is ahead of UTC, hence the subtraction: 10:30:00+02:00 is
  // 08:30:00Z.
  const std::int64_t since1970 =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Date::fromSecondsSince1970(static_cast<double>(since1970));
}

}  // namespace vorn::iso8601
