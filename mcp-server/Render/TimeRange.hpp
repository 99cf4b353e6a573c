#pragma once
// Reads the "since" and "until" texts that assistants pass: a relative amount counted
// back from now ("7d", "-P1M", "PT5H") or an absolute date or date-time ("2026-07-01",
// "2026-07-01T09:00:00Z"). Pure functions; none throws; an absent result means the text
// is not of the kind the function reads.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Infra/Date.hpp"
#include "Render/Calendar.hpp"

namespace vorn::TimeRange {

// An ordered list of (component, count ≥ 0) pairs, applied in order.
using Amount = std::vector<std::pair<Calendar::Component, std::int64_t>>;

// The instant the amount lies before `now`. One leading "+" or "-" is dropped (both
// count back); "P…" is an ISO 8601 duration, anything else a shorthand.
std::optional<Date> relative(std::string_view text, Date now, const Calendar& calendar);
// An ISO 8601 internet date-time with a zone (fraction optional), else the first of
// "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd'T'HH:mm", "yyyy-MM-dd HH:mm:ss",
// "yyyy-MM-dd HH:mm", "yyyy-MM-dd", "yyyy/MM/dd" that reads the whole text, in the
// calendar's zone. Months, days and times take one or two digits.
std::optional<Date> absolute(std::string_view text, const Calendar& calendar);
// For a bare date (trimmed: 10 characters, with "-" or "/", without ":"), the last
// millisecond of the local day of `parsed`; otherwise `parsed`.
Date endOfDayIfDateOnly(std::string_view text, Date parsed, const Calendar& calendar);

// "<positive count><h|d|w|m|y>", either case ("m" is months).
std::optional<Amount> parseShorthand(std::string_view text);
// The text after "P": "[nY][nM][nW][nD][T[nH][nM][nS]]" in any order and case, units may
// repeat, zero counts allowed; no amount at all is absent.
std::optional<Amount> parseISODuration(std::string_view text);

}  // namespace vorn::TimeRange
