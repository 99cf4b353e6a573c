/*
 * Turns dates and UUIDs into the text SQL stores, and reads date text back. A date is split into
 * whole days since 1970 and milliseconds within the day; two inverse calendar functions convert
 * the day count to and from year, month and day. Parsing takes a short path for the 23-character
 * form and otherwise consumes the text field by field, giving none at the first mismatch.
 */
#include "Database/DatabaseValue.hpp"

#include <charconv>
#include <cstdio>

namespace vorn {

namespace {

// Days between 1970-01-01 and a proleptic Gregorian date (and back), valid for any year.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day comes last; one formula then covers the month lengths.
  y -= m <= 2;
  // The shift by 399 makes the division round down for negative years: year -1 falls in era -1,
  // not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 gives 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days come out before the division by 365: day 1460, the last of a leap year, gives 1459 /
  // 365 = 3, not 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly `width` digits at `pos`.
bool digits(std::string_view text, size_t pos, size_t width, unsigned& out) {
  if (pos + width > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

DatabaseValue::DatabaseValue(const UUID& id) : storage(id.uuidString()) {}
DatabaseValue::DatabaseValue(const Date& date) : storage(databaseDateString(date)) {}

std::string databaseDateString(const Date& date) {
  long long ms = date.millisecondsSince1970();
  long long days = floorDiv(ms, 86'400'000);
  // Flooring keeps this within 0 to 86399999 before 1970 too: -1 ms is day -1 with 86399999 ms
  // left, 1969-12-31 23:59:59.999.
  long long msOfDay = ms - days * 86'400'000;
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld", y, m, d,
                msOfDay / 3'600'000, msOfDay / 60'000 % 60, msOfDay / 1000 % 60, msOfDay % 1000);
  return buffer;
}

std::optional<Date> parseDatabaseDate(std::string_view text) {
  unsigned year, month, day, hour = 0, minute = 0, second = 0, millis = 0;
  // The form the library itself stores, "yyyy-MM-dd HH:mm:ss.SSS", has its separators at
  // fixed places: its fields are read straight off them.
  if (text.size() == 23 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
      text[16] == ':' && text[19] == '.') {
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second) ||
        !digits(text, 20, 3, millis) || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
        minute > 59 || second > 60)
      return std::nullopt;
    return Date::fromMillisecondsSince1970(daysFromCivil(year, month, day) * 86'400'000 + hour * 3'600'000LL +
                                           minute * 60'000LL + second * 1000LL + millis);
  }
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !digits(text, 5, 2, month) || !digits(text, 8, 2, day))
    return std::nullopt;
  size_t pos = 10;
  if (pos < text.size()) {
    if ((text[pos] != ' ' && text[pos] != 'T') || !digits(text, pos + 1, 2, hour) ||
        pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(text, pos + 4, 2, minute))
      return std::nullopt;
    pos += 6;
    if (pos < text.size()) {
      if (text[pos] != ':' || !digits(text, pos + 1, 2, second)) return std::nullopt;
      pos += 3;
      if (pos < text.size()) {
        // A fraction needs at least three digits, so ".5" gives none while ".1239" reads as 123
        // ms.
        if (text[pos] != '.' || !digits(text, pos + 1, 3, millis)) return std::nullopt;
        pos += 4;
        // Finer fractions than milliseconds are accepted and dropped.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      }
    }
  }
  // Leftover text such as a trailing "Z" gives none. Second 60 passes and counts as the start of
  // the next minute.
  if (pos != text.size() || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  long long days = daysFromCivil(year, month, day);
  long long ms = days * 86'400'000 + hour * 3'600'000LL + minute * 60'000LL + second * 1000LL + millis;
  return Date::fromMillisecondsSince1970(ms);
}

}  // namespace vorn
