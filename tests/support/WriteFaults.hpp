#pragma once
// Write failures injected into a library with test-only triggers: the Nth insert, update
// or delete of a table (counted from the installation, across transactions that commit)
// fails with RAISE(ABORT, "injected fault"), which the toolkit throws as DatabaseError.
// A transaction that fails rolls its own counts back, so retrying fails at the same step.

#include <string>

#include "Database/AppDatabase.hpp"

namespace vorn::testing {

inline void clearWriteFaults(const AppDatabase& db, const std::string& table);

// Replaces any fault of `table` already installed.
inline void failNthWrite(const AppDatabase& db, const std::string& table, int n) {
  clearWriteFaults(db, table);
  db.writer->write([&](Connection& c) {
    c.execute("CREATE TABLE IF NOT EXISTS test_write_count (tbl TEXT PRIMARY KEY, n INTEGER NOT NULL)");
    c.execute("INSERT OR REPLACE INTO test_write_count VALUES (?, 0)", {table});
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      c.execute("CREATE TRIGGER test_fault_" + table + "_" + op + " BEFORE " + op + " ON " + table +
                " BEGIN"
                "  UPDATE test_write_count SET n = n + 1 WHERE tbl = '" + table + "';"
                "  SELECT RAISE(ABORT, 'injected fault') WHERE (SELECT n FROM test_write_count WHERE tbl = '" +
                table + "') = " + std::to_string(n) + ";"
                " END");
    }
  });
}

inline void clearWriteFaults(const AppDatabase& db, const std::string& table) {
  db.writer->write([&](Connection& c) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"})
      c.execute(std::string("DROP TRIGGER IF EXISTS test_fault_") + table + "_" + op);
  });
}

}  // namespace vorn::testing
