/*
 * Narrows a view from both ends, one decoded code point at a time. The front walk stops at the
 * first character outside the set, and the back walk then goes no further than that point, so a
 * text made up wholly of trimmed characters gives an empty view.
 */
#include "Infra/Text/TextTrimming.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorn::detail {

namespace {

bool isLineBreak(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

bool inSet(UChar32 c, TrimSet set) {
  // The decoding macros give a negative value for ill-formed bytes, which ends the trimming there.
  if (c < 0) return false;
  return isBlank(c) || (set == TrimSet::blanksAndLineBreaks && isLineBreak(c));
}

}  // namespace

std::string_view trimmed(std::string_view text, TrimSet set) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (!inSet(c, set)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (!inSet(c, set)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace vorn::detail
