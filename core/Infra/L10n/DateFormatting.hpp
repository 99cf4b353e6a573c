#pragma once
// A date as text under a fixed ICU date pattern ("yyyy-MM-dd HH:mm"), in the time zone in
// force (ICU's default zone, which tests may replace). The locale gives the digits, month
// names and calendar. Safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"

namespace vorn {

// `date` under `pattern` in the locale `localeID` (an ICU identifier such as "en_US" or
// "th_TH@calendar=buddhist"); none when ICU cannot make a format of them.
std::optional<std::string> formatDate(Date date, std::string_view pattern, std::string_view localeID);

// `date` as an abbreviated month and day, then hour and minute in the locale's own 12- or
// 24-hour habit (ICU's best pattern for the skeleton "MMMdjmm"), in the current locale
// (Locale::current()) and the time zone in force: how titles made from a date read
// ("Mar 5, 2:07 PM", "3月5日 14:07"). Falls back to "MMM d, HH:mm" when ICU has no
// pattern generator for the locale; empty only when ICU cannot format at all.
std::string shortMonthDayTime(Date date);

}  // namespace vorn
