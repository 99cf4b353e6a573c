#pragma once
// One result row of a stepped Statement, read by column name or index. A Row is a view:
// it is valid only until its statement steps again, resets or goes away.
//
// get<T> converts strictly and throws RowDecodingError when the column is missing, holds
// NULL (for a non-optional T) or holds a value of another kind: an integer column read as
// text, or text read as an integer, fails instead of turning into 0.
// Supported T: std::int64_t, int, bool, double, std::string, Blob, Date, std::optional of
// these.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "Database/DatabaseError.hpp"
#include "Database/DatabaseValue.hpp"

struct sqlite3_stmt;

namespace vorn {

class Statement;

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Decoders of one column; each returns none for NULL and throws for a mistyped value.
std::optional<std::int64_t> columnInt64(sqlite3_stmt*, int index, std::string_view name);
std::optional<double> columnDouble(sqlite3_stmt*, int index, std::string_view name);
std::optional<std::string> columnText(sqlite3_stmt*, int index, std::string_view name);
std::optional<Blob> columnBlob(sqlite3_stmt*, int index, std::string_view name);
std::optional<Date> columnDate(sqlite3_stmt*, int index, std::string_view name);
[[noreturn]] void throwNull(std::string_view name);
}  // namespace detail

class Row {
 public:
  explicit Row(const Statement& statement) : statement_(&statement) {}

  template <class T>
  T get(std::string_view column) const {
    return decode<T>(indexOf(column), column);
  }
  template <class T>
  T at(int index) const {
    return decode<T>(index, columnName(index));
  }

  // A row read through a fixed list of column names, each found by its position in the
  // list: the names are looked up once per statement, not once per row. `names` must
  // have static storage duration (the statement keeps its indexes by its address).
  //
  //   static constexpr std::string_view kColumns[] = {"id", "title"};
  //   const Row::Columns columns(row, kColumns);
  //   auto title = columns.get<std::string>(1);
  class Columns {
   public:
    Columns(const Row& row, std::span<const std::string_view> names)
        : row_(row), names_(names), indexes_(row.indexesOf(names)) {}
    // As Row::get of names[position].
    template <class T>
    T get(std::size_t position) const {
      const int index = indexes_[position];
      if (index < 0) throwMissing(names_[position]);
      return row_.decode<T>(index, names_[position]);
    }

   private:
    const Row& row_;
    std::span<const std::string_view> names_;
    const int* indexes_;
  };

  bool hasColumn(std::string_view column) const;
  bool isNull(std::string_view column) const;
  DatabaseValue value(int index) const;
  int columnCount() const;
  std::string columnName(int index) const;

 private:
  int indexOf(std::string_view column) const;  // throws RowDecodingError when missing
  const int* indexesOf(std::span<const std::string_view> names) const;
  [[noreturn]] static void throwMissing(std::string_view column);
  sqlite3_stmt* handle() const;

  template <class T>
  T decode(int index, std::string_view name) const {
    if constexpr (detail::IsOptional<T>::value) {
      using V = typename T::value_type;
      return decodeOptional<V>(index, name);
    } else {
      auto value = decodeOptional<T>(index, name);
      if (!value) detail::throwNull(name);
      return std::move(*value);
    }
  }

  template <class V>
  std::optional<V> decodeOptional(int index, std::string_view name) const {
    if constexpr (std::is_same_v<V, bool>) {
      auto v = detail::columnInt64(handle(), index, name);
      return v ? std::optional<bool>(*v != 0) : std::nullopt;
    } else if constexpr (std::is_integral_v<V>) {
      auto v = detail::columnInt64(handle(), index, name);
      return v ? std::optional<V>(static_cast<V>(*v)) : std::nullopt;
    } else if constexpr (std::is_same_v<V, double>) {
      return detail::columnDouble(handle(), index, name);
    } else if constexpr (std::is_same_v<V, std::string>) {
      return detail::columnText(handle(), index, name);
    } else if constexpr (std::is_same_v<V, Blob>) {
      return detail::columnBlob(handle(), index, name);
    } else if constexpr (std::is_same_v<V, Date>) {
      return detail::columnDate(handle(), index, name);
    } else {
      static_assert(sizeof(V) == 0, "unsupported column type");
    }
  }

  const Statement* statement_;
};

}  // namespace vorn
