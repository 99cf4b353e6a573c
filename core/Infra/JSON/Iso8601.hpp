#pragma once
// ISO 8601 internet date-times in UTC with whole seconds ("2025-03-01T08:30:00Z"), the
// date form of the library backup. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"

namespace vorn::iso8601 {

// The text of the date's second (the fraction is dropped, rounding toward the past);
// none when the date is not finite or its year lies outside 0000 to 9999.
std::optional<std::string> format(Date date);

// Reads "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a "+HH:MM"/"-HH:MM" offset. No fraction
// of a second, no other layout; none for anything else, out-of-range fields included.
std::optional<Date> parse(std::string_view text);

}  // namespace vorn::iso8601
