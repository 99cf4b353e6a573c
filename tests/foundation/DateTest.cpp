/*
 * Checks Date's conversions to and from 1970-based seconds and milliseconds.
 */
#include "Infra/Date.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Date, ConvertsBetweenReferenceDateAnd1970) {
  // A default Date is the start of 2001 UTC: 11323 days after 1970, times 86400, is 978307200.
  EXPECT_EQ(Date{}.timeIntervalSince1970(), 978307200.0);
  EXPECT_EQ(Date::fromSecondsSince1970(978307200.0), Date{});
  EXPECT_EQ(Date{}.millisecondsSince1970(), 978307200000LL);
}

TEST(Date, MillisecondsSurviveTheRoundTrip) {
  // 1100 ms is 1.1 s, which has no exact binary form.
  for (long long ms : {0LL, 1LL, 999LL, 1100LL, 1733990400123LL, 978307200001LL, -1LL, -86400001LL}) {
    EXPECT_EQ(Date::fromMillisecondsSince1970(ms).millisecondsSince1970(), ms) << ms;
  }
}

}  // namespace
}  // namespace vorn
