#pragma once
// Byte counts as people read them in file listings: decimal units (1 KB = 1000 bytes),
// whole kilobytes, megabytes to one decimal and larger units to two, trailing zeros
// dropped, the number written in the given locale's format and the unit names taken from
// the core's string tables: "Zero KB", "1 byte", "532 bytes", "12 KB", "3.4 MB",
// "1.25 GB". A count that rounds up to 1000 of a unit is shown in the next ("1 MB", not
// "1,000 KB"). Negative counts keep their sign. Safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn {

// `localeIdentifier` is in ICU form ("en_US", "de_DE"); see Locale.
std::string formatByteCount(std::int64_t bytes, std::string_view localeIdentifier);

}  // namespace vorn
