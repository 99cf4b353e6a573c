#pragma once
// A value bound into or read out of SQL, and the stored forms of the library's own types:
// a UUID is its upper-case 36-character text, a date its UTC text
// "yyyy-MM-dd HH:mm:ss.SSS" (so stored and bound dates compare as text), a boolean 1 or 0,
// an absent optional NULL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

using Blob = std::vector<std::uint8_t>;

struct DatabaseValue {
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> storage;

  DatabaseValue() = default;
  DatabaseValue(std::nullptr_t) {}
  DatabaseValue(bool value) : storage(std::int64_t{value ? 1 : 0}) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  DatabaseValue(I value) : storage(static_cast<std::int64_t>(value)) {}
  DatabaseValue(double value) : storage(value) {}
  DatabaseValue(std::string value) : storage(std::move(value)) {}
  DatabaseValue(std::string_view value) : storage(std::string(value)) {}
  DatabaseValue(const char* value) : storage(std::string(value)) {}
  DatabaseValue(Blob value) : storage(std::move(value)) {}
  DatabaseValue(const UUID& id);
  DatabaseValue(const Date& date);
  template <class T>
  DatabaseValue(const std::optional<T>& value) {
    if (value) *this = DatabaseValue(*value);
  }

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
  friend bool operator==(const DatabaseValue&, const DatabaseValue&) = default;
};

// The arguments of one statement, bound to its "?" parameters in order.
using StatementArguments = std::vector<DatabaseValue>;

// The stored text of a date: UTC, "yyyy-MM-dd HH:mm:ss.SSS", milliseconds truncated.
std::string databaseDateString(const Date& date);
// Reads a stored date text back: "yyyy-MM-dd HH:mm:ss.SSS", also without milliseconds,
// without seconds, or a date alone, and with "T" in place of the blank. Anything else
// gives none.
std::optional<Date> parseDatabaseDate(std::string_view text);

}  // namespace vorn
