/*
 * Builds the exception for a failed SQLite call, choosing between the connection's own error
 * details and the generic ones for the return code.
 */
#include "Database/DatabaseError.hpp"

#include <sqlite3.h>

namespace vorn {

namespace {

std::string describe(int code, const std::string& message, const std::string& sql) {
  // The low byte of an extended code is the primary code: 787, a foreign-key violation, is shown
  // as 19.
  std::string text = "SQLite error " + std::to_string(code & 0xff) + ": " + message;
  if (!sql.empty()) text += " - while executing `" + sql + "`";
  return text;
}

}  // namespace

DatabaseError::DatabaseError(int extendedResultCode, std::string message, std::string sql)
    : std::runtime_error(describe(extendedResultCode, message, sql)),
      extendedResultCode_(extendedResultCode),
      message_(std::move(message)),
      sql_(std::move(sql)) {}

DatabaseError DatabaseError::fromConnection(sqlite3* db, int rc, std::string_view sql) {
  // Without a handle, rc is the only code there is.
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection's last error may belong to a later call; trust rc's primary code.
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;
  // The connection's message is more specific, but it is used only when its code matches rc;
  // otherwise it would describe another call.
  std::string message = db && (sqlite3_errcode(db) & 0xff) == (rc & 0xff) ? sqlite3_errmsg(db)
                                                                         : sqlite3_errstr(rc);
  return DatabaseError(extended, std::move(message), std::string(sql));
}

}  // namespace vorn
