#pragma once
// Small text operations the server applies to what it reads and writes. Texts are UTF-8;
// pure functions, any thread.

#include <string>
#include <string_view>

namespace vorn {

// The bytes as UTF-8 with every ill-formed sequence (each maximal invalid subpart)
// replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// The text without leading and trailing blanks: the horizontal tab and the Unicode space
// separators (U+0020, U+00A0, U+1680, U+2000–U+200A, U+202F, U+205F, U+3000). Line breaks
// are not blanks.
std::string_view trimBlanks(std::string_view text);

// The one-line form: every "\r\n", then every "\n", then every "\t" replaced by one
// space (a lone "\r" stays), then blanks trimmed from both ends.
std::string oneLine(std::string_view text);

// Replaces every occurrence of `from` (not empty) by `to`.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to);

// The number of Unicode scalars in valid UTF-8 text.
std::size_t scalarCount(std::string_view text);

}  // namespace vorn
