/*
 * Exercises iso8601::format and iso8601::parse around UTC instants counted in seconds since 1970,
 * with std::nullopt as the answer for a date or text outside the accepted form.
 */
#include <gtest/gtest.h>

#include "Infra/JSON/Iso8601.hpp"

namespace vorn {
namespace {

TEST(Iso8601, FormatsWholeSecondsInUTC) {
  struct Row {
    double since1970;
    const char* expected;
  };
  // Fractions round down, not towards zero: 1740817800.999 stays in second 1740817800, and -0.5
  // falls in the last second of 1969.
  const Row rows[] = {
      {0, "1970-01-01T00:00:00Z"},
      {978307200, "2001-01-01T00:00:00Z"},
      {1740817800.999, "2025-03-01T08:30:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {-0.5, "1969-12-31T23:59:59Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(iso8601::format(Date::fromSecondsSince1970(row.since1970)), row.expected) << row.since1970;
  }
  // One second past the last row above, where the year would need a fifth digit.
  EXPECT_EQ(iso8601::format(Date::fromSecondsSince1970(253402300800)), std::nullopt);
}

TEST(Iso8601, ParsesInternetDateTimes) {
  struct Row {
    const char* text;
    std::optional<double> since1970;
  };
  // Offsets are subtracted to reach UTC: 16:30 at +08:00 and 03:00 at -05:30 are both 08:30Z.
  const Row rows[] = {
      {"2025-03-01T08:30:00Z", 1740817800},
      {"2025-03-01T16:30:00+08:00", 1740817800},
      {"2025-03-01T03:00:00-05:30", 1740817800},
      {"2000-02-29T00:00:00Z", 951782400},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T08:30:00.5Z", std::nullopt},
      {"2025-03-01 08:30:00Z", std::nullopt},
      {"2025-03-01T08:30:00", std::nullopt},
      {"2025-13-01T08:30:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T08:30:00+0800", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto parsed = iso8601::parse(row.text);
    if (row.since1970) {
      // ASSERT ends the test here, so the next line never dereferences an empty optional.
      ASSERT_TRUE(parsed.has_value()) << row.text;
      EXPECT_EQ(parsed->timeIntervalSince1970(), *row.since1970) << row.text;
    } else {
      EXPECT_EQ(parsed, std::nullopt) << row.text;
    }
  }
}

}  // namespace
}  // namespace vorn
