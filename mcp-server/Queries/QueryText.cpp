/*
 * Builds the variable parts of SQL statements and their bound arguments, and reads column text in
 * place from the current row.
 */
#include "Queries/QueryText.hpp"

#include <sqlite3.h>

#include "Infra/JSON/JsonWriter.hpp"

namespace vorn::QueryText {

void Filter::add(std::string condition, StatementArguments arguments) {
  // Conditions and arguments are kept in call order, so unnumbered "?" marks bind correctly only
  // if each condition comes with its own arguments in order.
  conditions_.push_back(std::move(condition));
  for (auto& argument : arguments) arguments_.push_back(std::move(argument));
}

std::string Filter::text() const {
  std::string text;
  // Conditions are joined without parentheses, so one containing OR must bring its own.
  for (const auto& condition : conditions_) text += (text.empty() ? "WHERE " : " AND ") + condition;
  return text;
}

std::string likePattern(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

std::string jsonArray(const std::vector<std::string>& texts) {
  JsonWriter writer;
  writer.beginArray();
  for (const auto& text : texts) writer.writeString(text);
  writer.endArray();
  return std::move(writer).take();
}

std::string_view columnText(const Statement& statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement.handle(), column);
  if (!text) return {};
  // Fetch first, then count: fetching may convert the value to UTF-8 and change its length.
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement.handle(), column)));
}

}  // namespace vorn::QueryText
