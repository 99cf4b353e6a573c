#include "Database/AppDatabase.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <system_error>

#include "Database/DatabaseAccessError.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/DatabasePool.hpp"
#include "Database/DatabaseQueue.hpp"
#include "Database/LibraryMigrations.hpp"
#include "Database/VornTokenizer.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn {

namespace {

std::filesystem::path libraryFolder(const std::optional<std::filesystem::path>& directory) {
  return directory ? *directory : VornPaths::applicationSupport();
}

// The library is the user's alone, whatever the umask: its folder is made private, and
// the database is created empty and private before SQLite opens it, since SQLite would
// create it 0644 and gives its -wal and -shm files the database's own mode. A library an
// earlier build left open to others is closed to them once, here, where the application
// opens it for writing; the read-only server changes nothing. Through the real file
// layer: opening the library is no write a test injects faults into.
void prepareFolder(const std::filesystem::path& folder) {
  FileIO& io = FileIO::system();
  io.createDirectories(folder);
  if (const std::size_t changed = makePrivate(folder)) {
    VornLog::persistence.notice("library.madePrivate", {{"entries", LogValue::count(static_cast<std::int64_t>(changed))}},
                                std::nullopt, /*persist=*/true);
  }
  const std::filesystem::path file = folder / AppDatabase::databaseFileName;
  std::error_code error;
  if (std::filesystem::symlink_status(file, error).type() != std::filesystem::file_type::not_found) return;
  try {
    io.open(file, FileIO::Open::createNew)->close();
  } catch (const std::filesystem::filesystem_error&) {
    // Made meanwhile, or not makeable: SQLite's own open says what is wrong.
  }
}

void migrateLogged(DatabaseWriter& writer) {
  try {
    libraryMigrator().migrate(writer);
  } catch (const std::exception& e) {
    VornLog::persistence.fault("migrate.failed", {{"error", LogValue::error(e)}});
    throw;
  }
}

// Deleting a meeting deletes its speakers, and SQLite then looks for utterances that still
// name each one (utterances.speaker_id has no ON DELETE action): without an index on that
// column, one scan of every utterance of the library per speaker, seconds on a large
// library with the write lock held. It is not a migration, so the schema version, which
// the server and earlier builds check, stays as it is; a library without it still works,
// so a failure to build it is logged and the library opens anyway.
void createSpeakerReferenceIndex(DatabaseWriter& writer) {
  try {
    writer.write([](Connection& db) {
      db.execute("CREATE INDEX IF NOT EXISTS index_utterances_on_speaker_id ON utterances (speaker_id)");
    });
  } catch (const std::exception& e) {
    VornLog::persistence.error("index.createFailed", {{"error", LogValue::error(e)}});
  }
}

}  // namespace

const DatabaseMigrator& AppDatabase::migrator() { return libraryMigrator(); }

Configuration AppDatabase::configuration() {
  Configuration c;
  c.foreignKeysEnabled = true;
  c.prepareDatabase.push_back([](Connection& db) {
    db.execute("PRAGMA secure_delete = ON");
    VornTokenizer::registerWith(db);
  });
  return c;
}

AppDatabase AppDatabase::onDisk(const std::optional<std::filesystem::path>& directory) {
  std::filesystem::path folder = libraryFolder(directory);
  prepareFolder(folder);
  std::shared_ptr<DatabasePool> pool;
  try {
    pool = std::make_shared<DatabasePool>((folder / databaseFileName).string(), configuration());
  } catch (const std::exception& e) {
    VornLog::persistence.fault("open.failed", {{"error", LogValue::error(e)}});
    throw;
  }
  migrateLogged(*pool);
  createSpeakerReferenceIndex(*pool);
  AppDatabase database(std::move(pool));
  database.directory = folder;
  database.adoptMovedSessionPaths(folder / "sessions");
  return database;
}

AppDatabase AppDatabase::readOnly(const std::optional<std::filesystem::path>& directory) {
  std::filesystem::path file = libraryFolder(directory) / databaseFileName;
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) throw DatabaseAccessError(DatabaseAccessError::LibraryNotFound{file.string()});
  // SQLite opens the file blocking: a FIFO in its place would hold the first read (and a
  // server's start-up) forever. Anything but a regular file is refused as SQLite refuses
  // a folder.
  if (!std::filesystem::is_regular_file(file, ec)) throw DatabaseError(SQLITE_CANTOPEN, "unable to open database file");
  Configuration c = configuration();
  c.readonly = true;
  c.busyTimeoutSeconds = 2.0;
  AppDatabase database(std::make_shared<DatabasePool>(file.string(), std::move(c)));
  database.directory = libraryFolder(directory);
  return database;
}

AppDatabase AppDatabase::inMemory() {
  auto queue = DatabaseQueue::inMemory(configuration());
  migrateLogged(*queue);
  createSpeakerReferenceIndex(*queue);
  return AppDatabase(std::move(queue));
}

std::optional<std::string> AppDatabase::appliedSchemaVersion() const {
  auto applied = writer->read([](Connection& db) { return DatabaseMigrator::appliedIdentifiers(db); });
  auto ids = libraryMigrator().registeredIdentifiers();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it)
    if (applied.count(*it)) return *it;
  return std::nullopt;
}

void AppDatabase::verifySchemaCompatibility() const {
  std::optional<std::string> applied = appliedSchemaVersion();
  const std::string expected(expectedSchemaVersion);
  if (applied == expected) return;
  auto ids = libraryMigrator().registeredIdentifiers();
  auto position = [&](const std::optional<std::string>& id) -> std::int64_t {
    if (!id) return -1;
    auto it = std::find(ids.begin(), ids.end(), *id);
    return it == ids.end() ? -1 : it - ids.begin();
  };
  std::int64_t expectedPosition = position(expected);
  if (expectedPosition < 0) return;
  std::int64_t appliedPosition = position(applied);
  LogMetadata pairs{{"applied", LogValue::count(appliedPosition)}, {"expected", LogValue::count(expectedPosition)}};
  if (appliedPosition > expectedPosition) {
    VornLog::persistence.error("schema.tooNew", pairs);
    throw DatabaseAccessError(DatabaseAccessError::SchemaTooNew{applied.value_or(""), expected});
  }
  VornLog::persistence.error("schema.tooOld", pairs);
  throw DatabaseAccessError(DatabaseAccessError::SchemaTooOld{applied, expected});
}

}  // namespace vorn
