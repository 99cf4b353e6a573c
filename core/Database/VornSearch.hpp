#pragma once
// Turns the text a user types into a search into an FTS5 query over the library's index.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

namespace VornSearch {

// Splits the text at Unicode white space and makes every piece a quoted phrase (inner
// double quotes doubled), joined by single blanks, with "*" after the last so that it
// matches as a prefix: `say "hi"` → `"say" """hi"""*`. All pieces must occur; operator
// words and column filters inside them are searched as plain text. None when the text
// holds no piece. Invalid UTF-8 bytes are kept inside their piece.
std::optional<std::string> matchPattern(std::string_view text);

// The pieces matchPattern makes phrases of: `text` split at Unicode white space, empty
// pieces dropped, in order. Their number is what a query's length is measured in.
std::vector<std::string_view> terms(std::string_view text);

// Whether FTS5 refuses `pattern` as a query. The pattern is tried against an empty index
// of the library's shape on a private in-memory connection, where nothing but the query
// itself can fail, so a search tells "not a query" from a busy, locked or damaged
// library by what happened rather than by the wording of SQLite's message. Any thread.
bool isMalformedPattern(std::string_view pattern);

}  // namespace VornSearch

}  // namespace vorn
