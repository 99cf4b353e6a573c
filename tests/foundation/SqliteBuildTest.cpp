// The library needs a SQLite with FTS5 and its secure-delete option (3.42 or later);
// these tests prove the build compiled the right one in.

#include <sqlite3.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// unique_ptr does not call its deleter for a null pointer, so this runs only for a handle that was
// set.
struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

// Each call opens a separate, empty in-memory database, so tests share no tables. The handle is
// owned even after a failed open, because SQLite normally returns one that must still be closed.
Connection openMemory() {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  return Connection(db);
}

// Gives the first column of the first row as text, or an empty string when there is no row. The
// query must not yield SQL NULL there, since the column text would then be a null pointer.
std::string scalar(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  // The text belongs to the statement, so it is copied before sqlite3_finalize releases it.
  if (sqlite3_step(stmt) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  return out;
}

TEST(SqliteBuild, VersionIsAtLeast3_42) {
  auto db = openMemory();
  std::string version = scalar(db.get(), "SELECT sqlite_version()");
  // SQLite packs its version as major * 1000000 + minor * 1000 + patch, so 3.42.0 is 3042000.
  EXPECT_GE(sqlite3_libversion_number(), 3042000) << version;
  // Pins the exact release, so changing the SQLite version means changing this line too.
  EXPECT_EQ(version, "3.53.2");
  EXPECT_TRUE(sqlite3_threadsafe());
}

TEST(SqliteBuild, Fts5AcceptsSecureDelete) {
  auto db = openMemory();
  char* error = nullptr;
  // Inserting into the column named after the table is how FTS5 takes commands; here rank carries
  // the option's value.
  int rc = sqlite3_exec(db.get(),
                        "CREATE VIRTUAL TABLE t USING fts5(body);"
                        "INSERT INTO t(t, rank) VALUES('secure-delete', 1);"
                        "INSERT INTO t(body) VALUES('hello world');"
                        "DELETE FROM t WHERE body MATCH 'hello';",
                        nullptr, nullptr, &error);
  ASSERT_EQ(rc, SQLITE_OK) << (error ? error : "");
  // t_config is the table in which FTS5 stores its settings for t.
  EXPECT_EQ(scalar(db.get(), "SELECT v FROM t_config WHERE k = 'secure-delete'"), "1");
  EXPECT_EQ(scalar(db.get(), "SELECT count(*) FROM t"), "0");
}

TEST(SqliteBuild, JsonFunctionsArePresent) {
  auto db = openMemory();
  EXPECT_EQ(scalar(db.get(), "SELECT json_extract('{\"a\":[1,2]}', '$.a[1]')"), "2");
}

}  // namespace
