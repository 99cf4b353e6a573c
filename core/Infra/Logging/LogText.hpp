#pragma once
// Text operations of the log forms, shared by values, events and the file line.
// Internal to logging. Pure; safe on any thread.

#include <string>
#include <string_view>

namespace vorn::detail {

// Control (Cc) and format (Cf) characters become spaces, invalid UTF-8 becomes U+FFFD,
// the first 120 user-perceived characters remain, and blanks (Zs, tab) are trimmed from
// both ends.
std::string sanitizeLogText(std::string_view text);

// Appends the shortest text that reads back as `value`: positional with at least one
// digit after the point ("3.0", "0.0001", "-0.0"), exponent form below 0.0001 and from
// 1e16 ("1e-05", "1.5e-07", "1e+16"). Non-finite values: "inf", "-inf", "nan".
void appendDoubleText(std::string& out, double value);

}  // namespace vorn::detail
