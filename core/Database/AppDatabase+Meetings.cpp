// The meeting rows of the library: the list, insertion with the title search row, and
// the single-column updates the application makes while a meeting is recorded,
// transcribed, retitled and played back. None checks that the meeting exists.

#include <algorithm>

#include "Database/AppDatabase.hpp"
#include "Database/MeetingRecord.hpp"
#include "Database/SearchIndexRows.hpp"

namespace vorn {

// Reads and updates meeting rows, one call per write. Inserting and renaming also maintain the
// meeting's "title" search row, which uses the meeting id as both its meeting and its reference
// and has no start time; an empty title has no such row. The other updates touch the meetings
// table alone and change nothing when the id is unknown. They stamp the update date, except for
// the playback position.
std::vector<Meeting> AppDatabase::fetchAllMeetings() const {
  return writer->read([](Connection& db) {
    std::vector<Meeting> meetings;
    db.cachedStatement("SELECT * FROM meetings ORDER BY created_at DESC, id DESC").forEachRow({}, [&](const Row& row) {
      meetings.push_back(MeetingRecord::fromRow(row).meeting());
    });
    return meetings;
  });
}

void AppDatabase::insertMeeting(const Meeting& meeting) const {
  MeetingRecord record = MeetingRecord::fromMeeting(meeting, Date::now());
  writer->write([&](Connection& db) {
    db.insert(record);
    // Added in the same write as the meeting, so neither exists without the other.
    if (!record.title.empty()) SearchIndexRows::insertRow(db, record.title, "title", record.id, record.id, std::nullopt);
  });
}

// Marks the title as custom in the same statement that sets it.
void AppDatabase::renameMeeting(const UUID& id, const std::string& title) const {
  const std::string key = id.uuidString();
  writer->write([&](Connection& db) {
    db.execute("UPDATE meetings SET title = ?, title_is_custom = 1, updated_at = ? WHERE id = ?",
               {title, Date::now(), key});
    // An id that no row has changes nothing, not even the index: a title row without its
    // meeting would stay in the index for good.
    if (db.changesCount() == 0) return;
    // The old title row goes even if the new title is empty; otherwise a search would still find
    // the former name.
    SearchIndexRows::deleteSearchRowsByMeetingID(db, key, "title");
    if (!title.empty()) SearchIndexRows::insertRow(db, title, "title", key, key, std::nullopt);
  });
}

// All four state columns are written each time, so a progress or reason of the former state cannot
// linger beside the new kind.
void AppDatabase::updateMeetingState(const UUID& id, const MeetingState& state) const {
  auto columns = MeetingRecord::stateColumns(state);
  StatementArguments arguments{columns.kind, columns.progress, columns.stage, columns.reason, Date::now(), id};
  writer->write([&](Connection& db) {
    db.execute(
        "UPDATE meetings SET state_kind = ?, state_progress = ?, state_stage = ?,\n"
        "  state_reason = ?, updated_at = ? WHERE id = ?",
        arguments);
  });
}

// Passing no path stores NULL and so clears the column.
void AppDatabase::updateMeetingSessionPath(const UUID& id, const std::optional<std::string>& path) const {
  StatementArguments arguments{path, Date::now(), id};
  writer->write([&](Connection& db) {
    db.execute("UPDATE meetings SET session_path = ?, updated_at = ? WHERE id = ?", arguments);
  });
}

void AppDatabase::updateMeetingDuration(const UUID& id, std::int64_t durationMs) const {
  StatementArguments arguments{durationMs, Date::now(), id};
  writer->write([&](Connection& db) {
    db.execute("UPDATE meetings SET duration_ms = ?, updated_at = ? WHERE id = ?", arguments);
  });
}

void AppDatabase::updateMeetingLanguage(const UUID& id, TranscriptionLanguage language) const {
  StatementArguments arguments{std::string(rawValue(language)), Date::now(), id};
  writer->write([&](Connection& db) {
    db.execute("UPDATE meetings SET language = ?, updated_at = ? WHERE id = ?", arguments);
  });
}

// An unknown meeting gives 0, the start of the recording.
std::int64_t AppDatabase::playbackPosition(const UUID& id) const {
  return writer->read([&](Connection& db) {
    return db.fetchOne<std::int64_t>("SELECT last_played_ms FROM meetings WHERE id = ?", {id}).value_or(0);
  });
}

// A negative position is stored as 0, so -250 becomes 0; there is no upper limit here. The update
// date stays as it is, so listening does not make a meeting look edited.
void AppDatabase::updatePlaybackPosition(std::int64_t positionMs, const UUID& id) const {
  writer->write([&](Connection& db) {
    db.execute("UPDATE meetings SET last_played_ms = ? WHERE id = ?", {std::max<std::int64_t>(positionMs, 0), id});
  });
}

}  // namespace vorn
