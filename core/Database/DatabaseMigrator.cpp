/*
 * Brings a database up to the registered schema by running the migrations it has not recorded yet.
 * migrate reads the applied identifiers once, walks the list in registration order and passes each
 * pending entry to run. There the step, its record and the foreign-key check share one
 * transaction, so a migration is recorded only if its changes were kept.
 */
#include "Database/DatabaseMigrator.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "Database/DatabaseError.hpp"
#include "Database/DatabaseWriter.hpp"

namespace vorn {

namespace {

void checkForeignKeys(Connection& c) {
  Statement& check = c.cachedStatement("PRAGMA foreign_key_check");
  check.bind({});
  if (check.step()) {
    std::string table = check.row().at<std::optional<std::string>>(0).value_or("?");
    std::string parent = check.row().at<std::optional<std::string>>(2).value_or("?");
    // The names are already copied out of the row. The cached statement must not stay active while
    // the transaction is rolled back.
    check.reset();
    throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                        "FOREIGN KEY constraint failed (a row of " + table + " refers to no row of " + parent + ")");
  }
  check.reset();
}

}  // namespace

void DatabaseMigrator::registerMigration(std::string identifier, Step step) {
  for (const auto& m : migrations_)
    if (m.identifier == identifier) throw std::logic_error("migration registered twice: " + identifier);
  migrations_.push_back({std::move(identifier), std::move(step)});
}

std::vector<std::string> DatabaseMigrator::registeredIdentifiers() const {
  std::vector<std::string> ids;
  ids.reserve(migrations_.size());
  for (const auto& m : migrations_) ids.push_back(m.identifier);
  return ids;
}

std::set<std::string> DatabaseMigrator::appliedIdentifiers(Connection& c) {
  // Selecting from a table that does not exist would throw, so a database never migrated is
  // recognised here first.
  auto exists = c.fetchOne<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                                         {std::string(kTableName)});
  if (!exists) return {};
  auto ids = c.fetchAll<std::string>("SELECT identifier FROM schema_migrations");
  return {ids.begin(), ids.end()};
}

void DatabaseMigrator::migrate(DatabaseWriter& writer, const std::optional<std::string>& upTo) const {
  writer.writeWithoutTransaction([&](Connection& c) { migrate(c, upTo); });
}

void DatabaseMigrator::migrate(Connection& c, const std::optional<std::string>& upTo) const {
  // An unknown target is rejected before anything is written, even the bookkeeping table.
  if (upTo && std::none_of(migrations_.begin(), migrations_.end(), [&](const Migration& m) { return m.identifier == *upTo; }))
    throw std::logic_error("no migration registered as " + *upTo);
  c.execute("CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
  std::set<std::string> applied = appliedIdentifiers(c);
  // Read before the first run switches enforcement off, so a connection that had it off keeps it
  // off afterwards.
  const bool enforce = c.fetchOne<bool>("PRAGMA foreign_keys").value_or(false);
  for (const auto& migration : migrations_) {
    if (!applied.count(migration.identifier)) run(c, migration, enforce);
    // The target ends the walk whether or not it had to run. With a, b and c registered and a
    // applied, a target of b runs only b, and a target of a runs nothing.
    if (upTo && migration.identifier == *upTo) break;
  }
}

void DatabaseMigrator::run(Connection& c, const Migration& migration, bool enforce) {
  {
    // The pragma is a no-op inside a transaction, so it is switched around it.
    c.execute("PRAGMA foreign_keys = OFF");
    try {
      c.inTransaction(TransactionKind::immediate, [&] {
        migration.step(c);
        c.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", {migration.identifier});
        checkForeignKeys(c);
      });
    } catch (...) {
      if (enforce) c.execute("PRAGMA foreign_keys = ON");
      throw;
    }
    if (enforce) c.execute("PRAGMA foreign_keys = ON");
  }
}

}  // namespace vorn
