#pragma once
// Trimming of UTF-8 text at its ends by Unicode character class. "Blanks" are the space
// separators (general category Zs) and the tab; "line breaks" are U+000A to U+000D,
// U+0085, U+2028 and U+2029. Bytes that are not valid UTF-8 are never trimmed. Pure; safe
// on any thread.

#include <string_view>

namespace vorn::detail {

enum class TrimSet {
  blanks,               // blanks only: line breaks stay
  blanksAndLineBreaks,  // both
};

// A view into `text` (which must outlive it) without the leading and trailing characters
// of `set`.
std::string_view trimmed(std::string_view text, TrimSet set);

}  // namespace vorn::detail
