// The migrator: applied identifiers, one transaction per migration, the foreign-key check.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Database/DatabaseError.hpp"
#include "Database/DatabaseMigrator.hpp"
#include "Database/DatabaseQueue.hpp"

namespace vorn {
namespace {

// Returns a set, so the order of the identifiers is not checked here; the order of execution is
// checked through a list the migrations fill themselves.
std::set<std::string> applied(DatabaseWriter& db) {
  return db.read([](Connection& c) { return DatabaseMigrator::appliedIdentifiers(c); });
}

// ORDER BY makes the result comparable with a fixed list. The type filter leaves out the index
// that SQLite adds for a TEXT primary key.
std::vector<std::string> tables(DatabaseWriter& db) {
  return db.read([](Connection& c) {
    return c.fetchAll<std::string>("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  });
}

TEST(DatabaseMigrator, UntouchedDatabaseRecordsNothing) {
  auto db = DatabaseQueue::inMemory(Configuration{});
  EXPECT_TRUE(applied(*db).empty());
  // Comes after the question for applied identifiers, so it also shows that asking does not create
  // the schema_migrations table.
  EXPECT_TRUE(tables(*db).empty());
}

TEST(DatabaseMigrator, RunsPendingMigrationsOnceInOrder) {
  auto db = DatabaseQueue::inMemory(Configuration{});
  std::vector<std::string> runs;
  DatabaseMigrator m;
  // The list lives outside the database, so no rollback could erase an entry, and a second run
  // would show as a second "a".
  m.registerMigration("a", [&](Connection& c) { runs.push_back("a"), c.execute("CREATE TABLE a (x)"); });
  m.registerMigration("b", [&](Connection& c) { runs.push_back("b"), c.execute("CREATE TABLE b (x)"); });
  // Given an identifier, migrate stops after that migration, so "b" stays pending until the call
  // without one.
  m.migrate(*db, "a");
  EXPECT_EQ(applied(*db), (std::set<std::string>{"a"}));
  m.migrate(*db);
  m.migrate(*db);
  EXPECT_EQ(runs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(applied(*db), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(db->read([](Connection& c) {
    return c.fetchOne<std::string>("SELECT sql FROM sqlite_master WHERE name = 'schema_migrations'");
  }),
            "CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
}

TEST(DatabaseMigrator, AFailedMigrationLeavesTheLastGoodState) {
  // Fail at each step in turn: the migrations before it stay, it leaves nothing, and no
  // later one runs.
  for (int failing = 0; failing < 3; ++failing) {
    auto db = DatabaseQueue::inMemory(Configuration{});
    DatabaseMigrator m;
    for (int i = 0; i < 3; ++i) {
      std::string name = "m" + std::to_string(i);
      // Captures by value because name and i belong to one loop pass, while the migration runs
      // after the loop; references would dangle.
      m.registerMigration(name, [=](Connection& c) {
        // The table is created before the failing statement, so its absence afterwards shows that
        // the migration was rolled back as a whole.
        c.execute("CREATE TABLE " + name + " (x)");
        if (i == failing) c.execute("INSERT INTO no_such_table VALUES (1)");
      });
    }
    EXPECT_THROW(m.migrate(*db), DatabaseError) << failing;
    std::set<std::string> expected;
    std::vector<std::string> expectedTables;
    for (int i = 0; i < failing; ++i) expected.insert("m" + std::to_string(i));
    for (int i = 0; i < failing; ++i) expectedTables.push_back("m" + std::to_string(i));
    // The bookkeeping table exists even when the first migration fails, so it does not depend on
    // that one's transaction. It comes last because 's' sorts after 'm'. With failing = 1 the
    // tables are m0 and schema_migrations.
    expectedTables.push_back("schema_migrations");
    EXPECT_EQ(applied(*db), expected) << failing;
    EXPECT_EQ(tables(*db), expectedTables) << failing;
  }
}

TEST(DatabaseMigrator, ForeignKeyViolationFailsTheMigrationAndEnforcementReturns) {
  auto db = DatabaseQueue::inMemory(Configuration{});
  DatabaseMigrator m;
  m.registerMigration("parents", [](Connection& c) {
    c.execute("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p INTEGER REFERENCES p(id))");
  });
  // Inside a migration, rows may refer forward as long as all is consistent at its end.
  m.registerMigration("consistent", [](Connection& c) {
    // The child row comes before its parent. SQLite checks such a reference at the end of each
    // statement when enforcement is on, so this passes only because the check waits for the end of
    // the migration.
    c.execute("INSERT INTO c VALUES (1); INSERT INTO p VALUES (1)");
  });
  m.registerMigration("dangling", [](Connection& c) { c.execute("INSERT INTO c VALUES (2)"); });
  // Caught by hand rather than with EXPECT_THROW, because the extended result code has to be
  // looked at.
  try {
    m.migrate(*db);
    FAIL() << "a dangling reference was accepted";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
  }
  EXPECT_EQ(applied(*db), (std::set<std::string>{"parents", "consistent"}));
  // One row, from "consistent": the dangling row with 2 was rolled back.
  EXPECT_EQ(db->read([](Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM c"); }), 1);
  // Enforcement is a setting of the connection, so a failed migration must not leave it off for
  // later writes.
  EXPECT_EQ(db->read([](Connection& c) { return c.fetchOne<bool>("PRAGMA foreign_keys"); }), true);
}

}  // namespace
}  // namespace vorn
