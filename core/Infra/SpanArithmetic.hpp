#pragma once
// Differences and sums of times (milliseconds, frames) that cannot overflow. Spans come
// from engines, files and other processes; a difference of two 64-bit times, or the sum
// of many, can leave the 64-bit range, and signed overflow is undefined behaviour, not a
// wrong number. Pure functions, safe on any thread.

#include <cstdint>
#include <limits>
#include <optional>

namespace vorn::SpanArithmetic {

// end − start when the span is not reversed and its length fits in 64 bits; none for a
// reversed span (end before start) or one too long to count.
inline std::optional<std::int64_t> length(std::int64_t start, std::int64_t end) {
  std::int64_t result = 0;
  if (end < start || __builtin_sub_overflow(end, start, &result)) return std::nullopt;
  return result;
}

// The length of a span counted as 0 when it is reversed and as the largest time when it
// is too long to count, for sums and orderings.
inline std::int64_t clampedLength(std::int64_t start, std::int64_t end) {
  if (end <= start) return 0;
  return length(start, end).value_or(std::numeric_limits<std::int64_t>::max());
}

// a + b, held at the ends of the 64-bit range instead of wrapping.
inline std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace vorn::SpanArithmetic
