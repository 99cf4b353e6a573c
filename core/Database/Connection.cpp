/*
 * Opens and configures one SQLite handle, then runs SQL on it by two routes. SQL without arguments
 * goes straight to sqlite3_exec and may hold several statements; SQL with arguments goes through a
 * cache of prepared statements keyed by their text. The transaction helpers at the end serve
 * inTransaction, which pairs each begin with a commit or a rollback.
 */
#include "Database/Connection.hpp"

#include <sqlite3.h>

#include <cmath>

#include "Database/DatabaseError.hpp"

namespace vorn {

std::unique_ptr<Connection> Connection::open(const std::string& path, const Configuration& configuration,
                                             Role role) {
  // NOMUTEX drops SQLite's own lock on the connection, which is why callers must keep it to one
  // thread at a time. URI lets a path starting with "file:" carry parameters.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  // A read-only configuration overrides the role. A reader of a read-write configuration gets no
  // CREATE flag, so a missing file is an error for it rather than a new empty database.
  if (configuration.readonly)
    flags |= SQLITE_OPEN_READONLY;
  else if (role == Role::writer)
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  else
    flags |= SQLITE_OPEN_READWRITE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The error is read from it before
    // the close, and the close is still needed to free it.
    DatabaseError error = DatabaseError::fromConnection(db, rc);
    sqlite3_close(db);
    throw error;
  }
  // From here the object owns the handle, so a set-up step that throws also closes it.
  std::unique_ptr<Connection> connection(new Connection(db, path, configuration.readonly));
  sqlite3_extended_result_codes(db, 1);
  // Seconds become whole milliseconds by rounding, so 0.25 gives 250.
  if (configuration.busyTimeoutSeconds)
    sqlite3_busy_timeout(db, static_cast<int>(std::lround(*configuration.busyTimeoutSeconds * 1000)));
  connection->execute(configuration.foreignKeysEnabled ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
  for (const auto& step : configuration.prepareDatabase) step(*connection);
  // This comes after the set-up steps because from here on the connection refuses writes.
  if (role == Role::reader) connection->execute("PRAGMA query_only = 1");
  return connection;
}

Connection::Connection(sqlite3* db, std::string path, bool readonly)
    : db_(db), path_(std::move(path)), readonly_(readonly) {}

Connection::~Connection() {
  cache_.clear();  // statements finalize before the connection closes
  // If a statement from prepare() is still alive, close_v2 postpones the release until that
  // statement is finalized.
  sqlite3_close_v2(db_);
}

void Connection::execute(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string detail = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw DatabaseError(sqlite3_extended_errcode(db_), detail, text);
  }
}

void Connection::execute(std::string_view sql, const StatementArguments& arguments) {
  cachedStatement(sql).execute(arguments);
}

Statement Connection::prepare(std::string_view sql) { return Statement(db_, sql); }

Statement& Connection::cachedStatement(std::string_view sql) {
  std::string key(sql);
  auto it = cache_.find(key);
  if (it == cache_.end()) it = cache_.emplace(key, std::make_unique<Statement>(db_, sql)).first;
  // The earlier use may have stopped partway through its rows. Statements sit behind unique_ptr,
  // so a returned reference survives the map growing.
  it->second->reset();
  return *it->second;
}

// For a table t with columns id and name, an upsert builds INSERT INTO "t" ("id", "name") VALUES
// (?, ?) ON CONFLICT("id") DO UPDATE SET "name" = excluded."name". The id is left out of the
// updates because it is what matched. Table and column names go into the text as they are, while
// values are bound.
void Connection::insertColumns(const char* table, const RecordColumns& columns, bool upsert) {
  std::string sql = "INSERT INTO \"";
  sql += table;
  sql += "\" (";
  std::string placeholders;
  std::string updates;
  StatementArguments arguments;
  arguments.reserve(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      sql += ", ";
      placeholders += ", ";
    }
    sql += '"';
    sql += columns[i].first;
    sql += '"';
    placeholders += '?';
    if (std::string_view(columns[i].first) != "id") {
      if (!updates.empty()) updates += ", ";
      updates += '"' + std::string(columns[i].first) + "\" = excluded.\"" + columns[i].first + '"';
    }
    arguments.push_back(columns[i].second);
  }
  sql += ") VALUES (" + placeholders + ")";
  if (upsert) sql += " ON CONFLICT(\"id\") DO UPDATE SET " + updates;
  cachedStatement(sql).execute(arguments);
}

// Immediate takes the write lock at once, so a busy database fails here and not midway through the
// body. Deferred takes no lock until a statement needs one.
void Connection::begin(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::deferred: execute("BEGIN DEFERRED TRANSACTION"); break;
    case TransactionKind::immediate: execute("BEGIN IMMEDIATE TRANSACTION"); break;
    case TransactionKind::exclusive: execute("BEGIN EXCLUSIVE TRANSACTION"); break;
  }
}

void Connection::commit() { execute("COMMIT TRANSACTION"); }

// The outcome of the rollback is dropped so that inTransaction can rethrow the error that caused
// it.
void Connection::rollbackQuietly() noexcept {
  // A failed statement may already have rolled the transaction back (SQLITE_FULL, …).
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
}

std::int64_t Connection::lastInsertedRowID() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changesCount() const { return sqlite3_changes(db_); }
// SQLite turns autocommit off at BEGIN and on again when the transaction ends.
bool Connection::isInsideTransaction() const { return !sqlite3_get_autocommit(db_); }

}  // namespace vorn
