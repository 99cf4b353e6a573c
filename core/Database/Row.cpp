/*
 * Turns columns of a stepped SQLite statement into C++ values, throwing RowDecodingError where
 * SQLite itself would convert silently. A read by name gets the column's index from the statement,
 * then Row's templates hand the statement handle and that index to one of the decoders. These
 * check the storage class before fetching, because a fetch as another type converts instead of
 * failing. NULL comes back as an empty optional and becomes an error only when the caller asked
 * for a non-optional type.
 */
#include "Database/Row.hpp"

#include <sqlite3.h>

#include <cmath>

#include "Database/Statement.hpp"

namespace vorn {

namespace detail {

namespace {

// `type` indexes the table directly, so the order must follow SQLite's type codes, 1 for integer
// to 5 for null; the empty entry fills the unused 0.
[[noreturn]] void throwMistyped(std::string_view name, const char* wanted, int type) {
  static const char* kinds[] = {"", "integer", "real", "text", "blob", "null"};
  throw RowDecodingError("could not decode " + std::string(kinds[type]) + " as " + wanted +
                         " from column `" + std::string(name) + "`");
}

}  // namespace

void throwNull(std::string_view name) {
  throw RowDecodingError("could not decode NULL from column `" + std::string(name) + "`");
}

std::optional<std::int64_t> columnInt64(sqlite3_stmt* s, int i, std::string_view name) {
  switch (int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return sqlite3_column_int64(s, i);
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(s, i);
      // A real is accepted only when nothing is lost: 3.0 gives 3, while 3.5 throws. The bound
      // stays just under 2^63 (about 9.22e18), beyond which the cast would be undefined; infinity
      // fails it too.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
      throwMistyped(name, "integer", type);
    }
    default: throwMistyped(name, "integer", type);
  }
}

std::optional<double> columnDouble(sqlite3_stmt* s, int i, std::string_view name) {
  switch (int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
    // Integers widen to double here, so those beyond 2^53 may be rounded.
    case SQLITE_FLOAT: return sqlite3_column_double(s, i);
    default: throwMistyped(name, "real", type);
  }
}

std::optional<std::string> columnText(sqlite3_stmt* s, int i, std::string_view name) {
  switch (int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      // The length comes from SQLite, not from a terminator, so text with embedded NUL bytes is
      // copied whole.
      return std::string(text, static_cast<size_t>(sqlite3_column_bytes(s, i)));
    }
    default: throwMistyped(name, "text", type);
  }
}

std::optional<Blob> columnBlob(sqlite3_stmt* s, int i, std::string_view name) {
  switch (int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_BLOB:
    case SQLITE_TEXT: {
      auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
      // SQLite returns a null pointer for a zero-length blob; with a byte count of 0 the range is
      // empty and so is the Blob.
      return Blob(bytes, bytes + sqlite3_column_bytes(s, i));
    }
    default: throwMistyped(name, "blob", type);
  }
}

std::optional<Date> columnDate(sqlite3_stmt* s, int i, std::string_view name) {
  switch (int type = sqlite3_column_type(s, i)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER:
    // Numbers are taken as seconds since 1970, fractions included; text has to parse as a database
    // date or the read throws.
    case SQLITE_FLOAT: return Date::fromSecondsSince1970(sqlite3_column_double(s, i));
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      if (auto date = parseDatabaseDate(std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, i)))))
        return date;
      throw RowDecodingError("could not decode \"" + std::string(text) + "\" as a date from column `" +
                             std::string(name) + "`");
    }
    default: throwMistyped(name, "date", type);
  }
}

}  // namespace detail

sqlite3_stmt* Row::handle() const { return statement_->handle(); }

void Row::throwMissing(std::string_view column) {
  throw RowDecodingError("no column `" + std::string(column) + "` in row");
}

int Row::indexOf(std::string_view column) const {
  int index = statement_->columnIndex(column);
  // A negative index is the statement's sign for an unknown name; `hasColumn` tests for the same
  // sign without throwing.
  if (index < 0) throwMissing(column);
  return index;
}

const int* Row::indexesOf(std::span<const std::string_view> names) const { return statement_->columnIndexes(names); }

bool Row::hasColumn(std::string_view column) const { return statement_->columnIndex(column) >= 0; }

bool Row::isNull(std::string_view column) const {
  return sqlite3_column_type(handle(), indexOf(column)) == SQLITE_NULL;
}

int Row::columnCount() const { return sqlite3_column_count(handle()); }

std::string Row::columnName(int index) const {
  const char* name = sqlite3_column_name(handle(), index);
  return name ? name : "";
}

// Follows the stored type instead of a requested one, so it has no mistyped case; NULL ends in the
// default branch as an empty DatabaseValue.
DatabaseValue Row::value(int index) const {
  sqlite3_stmt* s = handle();
  switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER: return DatabaseValue(sqlite3_column_int64(s, index));
    case SQLITE_FLOAT: return DatabaseValue(sqlite3_column_double(s, index));
    case SQLITE_TEXT:
      return DatabaseValue(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, index)),
                                       static_cast<size_t>(sqlite3_column_bytes(s, index))));
    case SQLITE_BLOB: {
      auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, index));
      return DatabaseValue(Blob(bytes, bytes + sqlite3_column_bytes(s, index)));
    }
    default: return DatabaseValue();
  }
}

}  // namespace vorn
