#pragma once
// The errors of the SQLite toolkit. Library operations throw them unchanged, so a caller
// can tell a busy database or a constraint failure from anything else by its code.

#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace vorn {

// An error that SQLite reported. what() is "SQLite error <code>: <message>", followed by
// " - while executing `<sql>`" when a statement was involved.
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(int extendedResultCode, std::string message, std::string sql = {});

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, …).
  int resultCode() const { return extendedResultCode_ & 0xff; }
  // The extended result code (SQLITE_CONSTRAINT_FOREIGNKEY, …).
  int extendedResultCode() const { return extendedResultCode_; }
  const std::string& message() const { return message_; }
  const std::string& sql() const { return sql_; }

  // The error of a failed call on `db`, whose return code was `rc`.
  static DatabaseError fromConnection(sqlite3* db, int rc, std::string_view sql = {});

 private:
  int extendedResultCode_;
  std::string message_;
  std::string sql_;
};

// A result row that does not convert into the value or record asked for: a missing
// column, NULL where a value is required, or a value of the wrong kind.
class RowDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorn
