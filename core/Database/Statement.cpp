/*
 * Runs prepared SQL in a cycle of bind, step and reset, and remembers where the result columns
 * sit. execute and forEachRow carry the whole cycle; code that calls bind and step directly has to
 * reset when it is done with the rows. The column lookups share two caches, which are dropped
 * together once SQLite's re-prepare count has moved.
 */
#include "Database/Statement.hpp"

#include <sqlite3.h>

#include <strings.h>

#include "Database/DatabaseError.hpp"

namespace vorn {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
  // The length is passed because a string_view need not end in a null byte; the persistent flag
  // tells SQLite that the statement will be kept and reused.
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt_, nullptr);
  if (rc != SQLITE_OK) throw DatabaseError::fromConnection(db, rc, sql);
  // SQLite answers OK with a null statement for text that holds only blanks or comments, so the
  // code above does not catch it.
  if (!stmt_) throw DatabaseError(SQLITE_MISUSE, "empty statement", std::string(sql));
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(other.stmt_),
      sql_(std::move(other.sql_)),
      columns_(std::move(other.columns_)),
      indexLists_(std::move(other.indexLists_)),
      reprepares_(other.reprepares_) {
  // Leaves the source with null, which sqlite3_finalize ignores; otherwise both destructors would
  // finalize the same statement.
  other.stmt_ = nullptr;
}

void Statement::bind(const StatementArguments& arguments) {
  // SQLite refuses to bind while a statement is in mid-step, so the reset comes first. It keeps
  // the old bindings, hence the separate clearing.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int expected = sqlite3_bind_parameter_count(stmt_);
  if (expected != static_cast<int>(arguments.size()))
    throw DatabaseError(SQLITE_MISUSE,
                        "wrong number of statement arguments: " + std::to_string(arguments.size()) +
                            " for " + std::to_string(expected),
                        sql_);
  for (int i = 0; i < expected; ++i) {
    const auto& v = arguments[static_cast<size_t>(i)].storage;
    // SQLite numbers parameters from 1, so arguments[0] goes to parameter 1. Texts and blobs are
    // bound as transient: SQLite copies them, and the arguments may die before the first step.
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_, i + 1);
    } else if (auto n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_, i + 1, *n);
    } else if (auto d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_, i + 1, *d);
    } else if (auto s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt_, i + 1, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt_, i + 1, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw DatabaseError::fromConnection(db_, rc, sql_);
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is built before the reset, while the connection still describes the failed step.
  DatabaseError error = DatabaseError::fromConnection(db_, rc, sql_);
  sqlite3_reset(stmt_);
  throw error;
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::execute(const StatementArguments& arguments) {
  bind(arguments);
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

void Statement::forEachRow(const StatementArguments& arguments, const std::function<void(const Row&)>& body) {
  bind(arguments);
  try {
    while (step()) body(row());
  } catch (...) {
    // An exception from the body would otherwise leave the statement on its current row.
    sqlite3_reset(stmt_);
    throw;
  }
  sqlite3_reset(stmt_);
}

void Statement::forgetColumnsIfReprepared() const {
  // The final 0 reads the counter without clearing it, so the comparison sees a running total.
  const int reprepares = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (reprepares == reprepares_) return;
  columns_.clear();
  indexLists_.clear();
  reprepares_ = reprepares;
}

const int* Statement::columnIndexes(std::span<const std::string_view> names) const {
  forgetColumnsIfReprepared();
  for (const auto& [list, indexes] : indexLists_) {
    // Compares addresses, not texts: two arrays with equal names get an entry each.
    if (list == names.data()) return indexes.data();
  }
  std::vector<int> indexes;
  indexes.reserve(names.size());
  for (std::string_view name : names) indexes.push_back(columnIndex(name));
  indexLists_.emplace_back(names.data(), std::move(indexes));
  // Growing indexLists_ moves the inner vectors but not their buffers, so pointers handed out
  // earlier hold until the lists are cleared.
  return indexLists_.back().second.data();
}

int Statement::columnIndex(std::string_view name) const {
  forgetColumnsIfReprepared();
  if (columns_.empty()) {
    int count = sqlite3_column_count(stmt_);
    // Goes from right to left so that the leftmost of equal names wins: with "id" at 0 and 2,
    // index 2 is written first and then replaced by 0.
    for (int i = count - 1; i >= 0; --i) columns_[sqlite3_column_name(stmt_, i)] = i;
  }
  if (auto it = columns_.find(std::string(name)); it != columns_.end()) return it->second;
  int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column = sqlite3_column_name(stmt_, i);
    // The lengths are compared first, since strncasecmp alone would take "id" for the start of
    // "id_old".
    if (name.size() == std::char_traits<char>::length(column) &&
        strncasecmp(column, name.data(), name.size()) == 0)
      return i;
  }
  return -1;
}

}  // namespace vorn
