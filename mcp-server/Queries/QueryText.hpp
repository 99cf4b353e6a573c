#pragma once
// Pieces of the server's SQL texts: a WHERE clause built from the conditions whose filter
// is given, LIKE patterns that match literally, and id lists bound as one JSON argument.

#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseValue.hpp"
#include "Database/Statement.hpp"

namespace vorn::QueryText {

class Filter {
 public:
  void add(std::string condition, StatementArguments arguments);
  // "WHERE " and the conditions joined by " AND "; empty without conditions.
  std::string text() const;
  const StatementArguments& arguments() const { return arguments_; }

 private:
  std::vector<std::string> conditions_;
  StatementArguments arguments_;
};

// `text` with every "\" doubled, then "%" and "_" escaped by "\" (for ESCAPE '\').
std::string likePattern(std::string_view text);
// A JSON array of texts, for "IN (SELECT value FROM json_each(?))": one bound argument
// however many values, so no list can pass SQLite's limit on bound variables.
std::string jsonArray(const std::vector<std::string>& texts);

// A hash that lets a map keyed by std::string be searched with a std::string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The text of a column of the statement's current row, without copying it; valid until
// the statement steps again. Empty for NULL.
std::string_view columnText(const Statement& statement, int column);

}  // namespace vorn::QueryText
