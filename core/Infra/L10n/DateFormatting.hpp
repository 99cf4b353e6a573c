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

}  // namespace vorn
