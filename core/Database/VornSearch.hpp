#pragma once
// Turns the text a user types into a search into an FTS5 query over the library's index.

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

namespace VornSearch {

// Splits the text at Unicode white space and makes every piece a quoted phrase (inner
// double quotes doubled), joined by single blanks, with "*" after the last so that it
// matches as a prefix: `say "hi"` → `"say" """hi"""*`. All pieces must occur; operator
// words and column filters inside them are searched as plain text. None when the text
// holds no piece. Invalid UTF-8 bytes are kept inside their piece.
std::optional<std::string> matchPattern(std::string_view text);

}  // namespace VornSearch

}  // namespace vorn
