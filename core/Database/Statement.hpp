#pragma once
// A prepared SQL statement (RAII over sqlite3_stmt). Values are always bound, never
// spliced into the SQL text. Used on one thread at a time, inside the connection that
// prepared it; it must not outlive that connection.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Database/DatabaseValue.hpp"
#include "Database/Row.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn {

class Statement {
 public:
  // Prepares the first statement of `sql`; throws DatabaseError.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Resets the statement and binds `arguments` to its parameters in order; throws when
  // their number differs from the statement's.
  void bind(const StatementArguments& arguments);
  // Steps once: true while a row is available (read it with row()), false when done.
  // Throws DatabaseError; the statement is then reset.
  bool step();
  void reset();

  // Binds, then steps to the end.
  void execute(const StatementArguments& arguments = {});
  // Binds, then calls `body` with every row.
  void forEachRow(const StatementArguments& arguments, const std::function<void(const Row&)>& body);

  Row row() const { return Row(*this); }

  // Resets the statement when it goes out of scope, however the scope is left: a cached
  // statement left stepped would keep its read open and its row in place.
  class ResetGuard {
   public:
    explicit ResetGuard(Statement& statement) : statement_(statement) {}
    ~ResetGuard() { statement_.reset(); }
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

   private:
    Statement& statement_;
  };

  const std::string& sql() const { return sql_; }
  sqlite3_stmt* handle() const { return stmt_; }
  // The index of a result column by name (exact, else ignoring ASCII case), or -1.
  int columnIndex(std::string_view name) const;
  // The indexes of `names` (each as columnIndex finds it), resolved on first use and kept
  // until SQLite re-prepares the statement after a schema change, when "SELECT *" may
  // have other columns. The list is known by its address: pass an array with static
  // storage duration.
  const int* columnIndexes(std::span<const std::string_view> names) const;

 private:
  // Forgets the learnt column names and indexes when SQLite has re-prepared the statement.
  void forgetColumnsIfReprepared() const;

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  mutable std::unordered_map<std::string, int> columns_;
  mutable std::vector<std::pair<const std::string_view*, std::vector<int>>> indexLists_;
  mutable int reprepares_ = 0;  // SQLite's count when the names were learnt
};

}  // namespace vorn
