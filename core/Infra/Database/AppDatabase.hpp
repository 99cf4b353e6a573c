#pragma once
// The handle of the library database, the single SQLite file "vorn.sqlite" in the library
// folder. Copies share one writer, which closes when the last copy goes away. Safe to
// share between threads: the writer serialises writes and runs reads concurrently.
//
// Every operation is one read or one write transaction on `writer`, run synchronously on
// the caller's thread. Operations throw the toolkit's errors (DatabaseError,
// RowDecodingError) unchanged and log nothing; only opening, migration and the schema
// check log, under "persistence".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/Database/Configuration.hpp"
#include "Infra/Database/DatabaseMigrator.hpp"
#include "Infra/Database/DatabaseWriter.hpp"
#include "Infra/Database/SearchHit.hpp"
#include "Models/Meeting.hpp"

namespace vorn {

class AppDatabase {
 public:
  // The identifier of the last migration this build registers.
  static constexpr std::string_view expectedSchemaVersion = "v10";
  static constexpr const char* databaseFileName = "vorn.sqlite";

  // Read-write, for the application: creates the folder (default: the standard library
  // folder) and the database as needed, keeps it in WAL mode and runs every pending
  // migration. Throws the file system's error, DatabaseError, or a migration's error.
  static AppDatabase onDisk(const std::optional<std::filesystem::path>& directory = std::nullopt);
  // Read-only, for the server: never creates and never migrates; statements that meet a
  // lock retry for up to 2.0 seconds. Throws DatabaseAccessError (libraryNotFound) when
  // the folder has no database file, or DatabaseError. Follow with
  // verifySchemaCompatibility().
  static AppDatabase readOnly(const std::optional<std::filesystem::path>& directory = std::nullopt);
  // A private, migrated in-memory database, for tests and previews.
  static AppDatabase inMemory();

  // The ten library migrations.
  static const DatabaseMigrator& migrator();
  // The configuration shared by every connection: foreign keys on; set-up runs
  // "PRAGMA secure_delete = ON", then registers the "vorn_unigram" tokenizer.
  static Configuration configuration();

  // The newest registered migration that the library records as applied; none when it
  // records none (or has no migration table). Unregistered identifiers are ignored.
  std::optional<std::string> appliedSchemaVersion() const;
  // Returns when the library is at expectedSchemaVersion (or was migrated beyond it by a
  // later build); otherwise logs and throws DatabaseAccessError (schemaTooOld or
  // schemaTooNew). Read errors are thrown unchanged.
  void verifySchemaCompatibility() const;

  // Meetings ------------------------------------------------------------------------

  // Every meeting, newest created first (ties: greater id text first).
  std::vector<Meeting> fetchAllMeetings() const;
  // Inserts the meeting's row and, when its title is not empty, its title search row.
  // An id already present fails with SQLite's constraint error and writes nothing.
  void insertMeeting(const Meeting& meeting) const;
  // Sets the title (marked as set by hand) and swaps the title search row.
  void renameMeeting(const UUID& id, const std::string& title) const;
  void updateMeetingState(const UUID& id, const MeetingState& state) const;
  void updateMeetingSessionPath(const UUID& id, const std::string& path) const;
  void updateMeetingDuration(const UUID& id, std::int64_t durationMs) const;
  void updateMeetingLanguage(const UUID& id, TranscriptionLanguage language) const;
  // The stored playback position in milliseconds; 0 for an unknown meeting.
  std::int64_t playbackPosition(const UUID& id) const;
  // Stores the position (negative as 0) without touching updated_at.
  void updatePlaybackPosition(std::int64_t positionMs, const UUID& id) const;

  // Search --------------------------------------------------------------------------

  // The meetings whose indexed texts match every word of `query` (the last as a prefix),
  // newest created first, each with its hits in relevance order. A query without words
  // gives an empty list without touching the database; a query FTS5 cannot parse gives
  // an empty list too. Any other failure (busy, corrupt index, missing tokenizer) throws.
  std::vector<MeetingSearchResult> search(std::string_view query) const;

  // The writer every operation runs on (a DatabasePool on disk, a DatabaseQueue in memory).
  std::shared_ptr<DatabaseWriter> writer;

 private:
  explicit AppDatabase(std::shared_ptr<DatabaseWriter> w) : writer(std::move(w)) {}
};

}  // namespace vorn
