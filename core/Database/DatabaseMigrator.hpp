#pragma once
// Schema migrations, each identified by a text and applied once, in registration order.
// Applied identifiers are recorded in the table "schema_migrations" (one column
// `identifier TEXT NOT NULL PRIMARY KEY`), which is absent or empty in a database that no
// migration has touched.
//
// Each pending migration runs with foreign-key enforcement switched off, inside its own
// transaction: its step, the record of its identifier, then a foreign-key check that
// fails the migration on any violation; then it commits and enforcement is switched back
// on. A failing migration rolls back completely, no later one runs, and the database
// stays at the last migration that committed.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database/Connection.hpp"

namespace vorn {

class DatabaseWriter;

class DatabaseMigrator {
 public:
  static constexpr const char* kTableName = "schema_migrations";
  using Step = std::function<void(Connection&)>;

  // Adds a migration after the ones already registered. A duplicate identifier throws
  // std::logic_error.
  void registerMigration(std::string identifier, Step step);

  // Runs every registered migration that is not yet recorded, in order, on the writer
  // connection. Throws the first error (DatabaseError or the step's own).
  // With `upTo`, stops after that migration (a registered identifier).
  void migrate(DatabaseWriter& writer, const std::optional<std::string>& upTo = std::nullopt) const;
  // The same on a connection outside any transaction.
  void migrate(Connection& connection, const std::optional<std::string>& upTo = std::nullopt) const;

  // Identifiers in registration order.
  std::vector<std::string> registeredIdentifiers() const;
  // The identifiers the database records as applied, whether registered or not; empty
  // when the table does not exist.
  static std::set<std::string> appliedIdentifiers(Connection& connection);

 private:
  struct Migration {
    std::string identifier;
    Step step;
  };
  static void run(Connection& c, const Migration& migration, bool enforceForeignKeys);
  std::vector<Migration> migrations_;
};

}  // namespace vorn
