// Crash-safe deletion of meetings. No one transaction covers both a meeting's folder on
// disk and its rows, so a deletion is recorded first (an intent), then the folder goes,
// then the rows and the intent go together; an intent a crash left behind is finished by
// the next replay. Every step is harmless to repeat.

#include "Database/AppDatabase.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Database/SessionFolders.hpp"
#include "Database/SummaryRecords.hpp"

namespace vorn {

namespace {

std::optional<std::filesystem::path> sessionsRootOf(const AppDatabase& database,
                                                    const std::optional<std::filesystem::path>& given) {
  if (given) return given;
  if (database.directory) return *database.directory / "sessions";
  return std::nullopt;
}

// Removes the rows of one meeting and, unless its folder is still on disk among the
// sessions, its intent. A kept intent makes the next replay try the folder again and keeps
// the orphan scan from taking the folder for an interrupted recording.
void deleteRows(Connection& db, const std::string& meeting, bool keepIntent) {
  SearchIndexRows::deleteSearchRowsByMeetingID(db, meeting, std::nullopt);
  db.execute("DELETE FROM lexicon_entries WHERE scope = ?", {"meeting:" + meeting});
  db.execute("DELETE FROM meetings WHERE id = ?", {meeting});
  if (!keepIntent) db.execute("DELETE FROM deletion_intents WHERE id = ?", {meeting});
}

}  // namespace

namespace detail {

// Truncating the write-ahead log makes the deleted content leave the disk now rather than
// at some later checkpoint. Best effort: a busy reader only postpones it.
void checkpointTruncate(DatabaseWriter& writer) {
  try {
    writer.writeWithoutTransaction([](Connection& db) {
      Statement statement = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      statement.step();
    });
  } catch (const std::exception&) {
  }
}

// Folder, rows, checkpoint: the part of a deletion that comes after its intent.
void performDeletion(DatabaseWriter& writer, const std::string& meeting, const std::optional<std::string>& sessionPath,
                     const std::optional<std::filesystem::path>& sessionsRoot) {
  bool keepIntent = false;
  if (sessionPath) {
    // A folder refused inside the root (a symbolic link) stays where the orphan scan looks,
    // so it stays known; one refused elsewhere is none of the library's business.
    const auto removal = SessionFolders::remove(*sessionPath, sessionsRoot);
    const std::string place = SessionFolders::placeOf(*sessionPath, sessionsRoot).string();
    keepIntent = removal == SessionFolders::Removal::failed ||
                 (removal == SessionFolders::Removal::refused && SessionFolders::liesInside(place, sessionsRoot));
  }
  writer.write([&](Connection& db) { deleteRows(db, meeting, keepIntent); });
  checkpointTruncate(writer);
}

}  // namespace detail

void AppDatabase::deleteMeeting(const UUID& meetingID) const {
  const std::string meeting = meetingID.uuidString();
  auto sessionPath = writer->write([&](Connection& db) {
    auto path = db.fetchOne<std::string>("SELECT session_path FROM meetings WHERE id = ?", {meeting});
    db.upsert(DeletionIntentRecord{meeting, path, Date::now()});
    return path;
  });
  detail::performDeletion(*writer, meeting, sessionPath, sessionsRootOf(*this, std::nullopt));
}

void AppDatabase::replayDeletionIntents(const std::optional<std::filesystem::path>& sessionsRoot) const {
  auto intents = writer->read(
      [](Connection& db) { return db.fetchRecords<DeletionIntentRecord>("SELECT * FROM deletion_intents"); });
  const auto root = sessionsRootOf(*this, sessionsRoot);
  for (const auto& intent : intents) detail::performDeletion(*writer, intent.id, intent.sessionPath, root);
}

void AppDatabase::deleteAllData(const std::optional<std::filesystem::path>& sessionsRoot) const {
  auto pairs = writer->write([](Connection& db) {
    std::vector<std::pair<std::string, std::optional<std::string>>> all;
    db.cachedStatement("SELECT id, session_path FROM meetings").forEachRow({}, [&](const Row& row) {
      all.emplace_back(row.get<std::string>("id"), row.get<std::optional<std::string>>("session_path"));
    });
    const Date now = Date::now();
    for (const auto& [id, path] : all) db.upsert(DeletionIntentRecord{id, path, now});
    return all;
  });
  const auto root = sessionsRootOf(*this, sessionsRoot);
  for (const auto& [id, path] : pairs) detail::performDeletion(*writer, id, path, root);

  if (sessionsRoot) {
    SessionFolders::removeRoot(*sessionsRoot);
    // Intents kept for folders that would not go one by one are finished now that the
    // root is gone (or stay for the next launch when it is not).
    replayDeletionIntents(sessionsRoot);
  }
  writer->write([](Connection& db) {
    db.execute("DELETE FROM lexicon_entries");
    db.execute("DELETE FROM import_jobs");
    db.execute("DELETE FROM processing_runs");
    db.execute("DELETE FROM search_index");
    db.execute("DELETE FROM search_ref");
  });
  detail::checkpointTruncate(*writer);
}

}  // namespace vorn
