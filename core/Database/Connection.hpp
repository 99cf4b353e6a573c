#pragma once
// One SQLite connection (RAII over sqlite3*). Not thread-safe: a pool or queue hands it
// to one thread at a time. Every method throws DatabaseError on a SQLite failure and
// RowDecodingError when a row does not convert.
//
// Records: a record type R provides
//   static constexpr const char* databaseTableName;
//   static R fromRow(const Row&);                 // reads by column name
//   RecordColumns databaseColumns() const;        // every column it has, in table order
// and is inserted whole with insert(record).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Database/Configuration.hpp"
#include "Database/Statement.hpp"

struct sqlite3;

namespace vorn {

using RecordColumns = std::vector<std::pair<const char*, DatabaseValue>>;

enum class TransactionKind { deferred, immediate, exclusive };

class Connection {
 public:
  enum class Role { writer, reader };

  // Opens `path` (":memory:" for a private in-memory database) and runs the
  // configuration's set-up. A writer of a read-write configuration may create the file;
  // readers are query-only. Throws DatabaseError, or whatever a set-up step throws.
  static std::unique_ptr<Connection> open(const std::string& path, const Configuration& configuration,
                                          Role role);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one or more statements without arguments.
  void execute(std::string_view sql);
  // Runs one statement with bound arguments.
  void execute(std::string_view sql, const StatementArguments& arguments);

  // A fresh statement, finalized when it goes away.
  Statement prepare(std::string_view sql);
  // A statement kept for reuse by this connection, reset and ready to bind. Do not hold
  // it across another use of the same SQL text on this connection.
  Statement& cachedStatement(std::string_view sql);

  // The first column of the first row, or none when there is no row or it is NULL.
  template <class T>
  std::optional<T> fetchOne(std::string_view sql, const StatementArguments& arguments = {}) {
    Statement& s = cachedStatement(sql);
    s.bind(arguments);
    Statement::ResetGuard reset(s);
    if (s.step()) return s.row().at<std::optional<T>>(0);
    return std::nullopt;
  }
  // The first column of every row (NULL rows fail unless T is optional).
  template <class T>
  std::vector<T> fetchAll(std::string_view sql, const StatementArguments& arguments = {}) {
    std::vector<T> result;
    cachedStatement(sql).forEachRow(arguments, [&](const Row& row) { result.push_back(row.at<T>(0)); });
    return result;
  }
  template <class R>
  std::vector<R> fetchRecords(std::string_view sql, const StatementArguments& arguments = {}) {
    std::vector<R> result;
    cachedStatement(sql).forEachRow(arguments, [&](const Row& row) { result.push_back(R::fromRow(row)); });
    return result;
  }
  template <class R>
  std::optional<R> fetchRecord(std::string_view sql, const StatementArguments& arguments = {}) {
    Statement& s = cachedStatement(sql);
    s.bind(arguments);
    Statement::ResetGuard reset(s);
    if (s.step()) return R::fromRow(s.row());
    return std::nullopt;
  }

  // Inserts every column of a record; a conflict aborts the statement (SQLite's default).
  template <class R>
  void insert(const R& record) {
    insertColumns(R::databaseTableName, record.databaseColumns(), false);
  }
  // Inserts a record, overwriting every column of the row with the same primary key
  // ("id") when there is one.
  template <class R>
  void upsert(const R& record) {
    insertColumns(R::databaseTableName, record.databaseColumns(), true);
  }

  // Runs `body` in a transaction: committed when it returns, rolled back when it throws.
  template <class F>
  auto inTransaction(TransactionKind kind, F&& body) -> decltype(body()) {
    begin(kind);
    try {
      if constexpr (std::is_void_v<decltype(body())>) {
        body();
        commit();
      } else {
        auto result = body();
        commit();
        return result;
      }
    } catch (...) {
      rollbackQuietly();
      throw;
    }
  }

  std::int64_t lastInsertedRowID() const;
  int changesCount() const;
  bool isInsideTransaction() const;
  bool isReadOnly() const { return readonly_; }
  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path, bool readonly);
  void insertColumns(const char* table, const RecordColumns& columns, bool upsert);
  void begin(TransactionKind kind);
  void commit();
  void rollbackQuietly() noexcept;

  sqlite3* db_;
  std::string path_;
  bool readonly_;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

}  // namespace vorn
