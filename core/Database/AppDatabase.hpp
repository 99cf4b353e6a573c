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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/Configuration.hpp"
#include "Database/DatabaseMigrator.hpp"
#include "Database/DatabaseWriter.hpp"
#include "Database/PersonMeetingRow.hpp"
#include "Database/SearchHit.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Models/Meeting.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"

namespace vorn {

class AppDatabase {
 public:
  // The identifier of the last migration this build registers.
  static constexpr std::string_view expectedSchemaVersion = "v10";
  static constexpr const char* databaseFileName = "vorn.sqlite";
  // The failure reason the launch repair gives every meeting it finds still recording or
  // processing: the work was cut short and can be run again. The same text in every
  // locale; other components compare a meeting's reason with it.
  static constexpr std::string_view interruptedReason = "上次处理被中断,可重新转写";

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

  // Transcripts ---------------------------------------------------------------------
  //
  // A meeting's transcript is stored as generations: a save adds a new "active"
  // generation, keeps the previous one as the only "archived" one and deletes older ones.
  // The user's corrections (revisions) and deletion marks are carried to the utterances
  // of the new generation that match the old ones in time and text.

  // What a save carried over to the new generation and what found no match.
  struct RevisionMigrationReport {
    std::int64_t migrated = 0;               // user revisions carried
    std::vector<std::string> unmigrated;     // display texts of revisions left behind
    std::int64_t migratedDeletions = 0;      // deletion marks carried
    std::int64_t unmigratedDeletions = 0;    // deleted old utterances without a match
    friend bool operator==(const RevisionMigrationReport&, const RevisionMigrationReport&) = default;
  };
  // Runs on the save's open connection after the new ("staging") generation and the
  // carried work are written, before any status changes (the new generation is the
  // meeting's "staging" one); its error undoes the save.
  using PreSwitchHook = std::function<void(Connection&)>;

  // Saves `transcript` as the meeting's new active generation in one write transaction.
  // The transcript's ids are not kept: utterances get new row ids, speakers the ids of the
  // speaker rows they match (or of new rows). Its editedText values are not stored. Throws
  // the toolkit's error (nothing of the save remains), e.g. for a meeting without a row
  // or utterances without speakers.
  RevisionMigrationReport saveTranscript(const Transcript& transcript, const UUID& meetingID,
                                         const PreSwitchHook& preSwitchHook) const;
  RevisionMigrationReport saveTranscript(const Transcript& transcript, const UUID& meetingID) const;
  // The active generation with its current texts as editedText, deleted utterances and
  // echoes included; none when the meeting was never transcribed. Word ids are new on
  // every load.
  std::optional<Transcript> loadTranscript(const UUID& meetingID) const;

  // Transcript edits: each one write transaction that keeps the utterance's
  // "transcript" search row in step. An id that names no row changes nothing.

  // Replaces the utterance's user revisions by one with `newText` (none when it equals
  // the raw text).
  void editUtterance(const UUID& meetingID, const UUID& utteranceID, const std::string& newText) const;
  // Removes the utterance's user revisions: its raw text is current again.
  void revertUtterance(const UUID& meetingID, const UUID& utteranceID) const;
  // Marks the utterance deleted at `at` (replacing an earlier mark); revisions stay.
  void deleteUtterance(const UUID& meetingID, const UUID& utteranceID, Date at) const;
  void restoreUtterance(const UUID& meetingID, const UUID& utteranceID) const;
  // Sets the name and clears both voiceprint links.
  void renameSpeaker(const UUID& meetingID, const UUID& speakerID, const std::string& name) const;
  // Sets the name and the confirmed voiceprint link (NULL when absent), clears the
  // suggested one.
  void assignSpeaker(const UUID& meetingID, const UUID& speakerID, const std::optional<UUID>& voiceprintID,
                     const std::string& name) const;
  void clearSpeakerCandidate(const UUID& meetingID, const UUID& speakerID) const;
  // Moves every utterance of `source` (all generations) to `target` and deletes
  // `source`; nothing happens unless both are speakers of the meeting and differ.
  void mergeSpeaker(const UUID& meetingID, const UUID& source, const UUID& target) const;

  // Summaries -----------------------------------------------------------------------

  // Replaces the meeting's whole summary (document, board and action items) in one write
  // transaction. Stored items whose text equals a new item's text (canonical
  // equivalence) keep their tick. Sets summary_preview/summary_title.
  void saveDoc(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, const UUID& meetingID,
               const std::optional<std::string>& sourceGenerationID) const;
  // Replaces the meeting's board alone.
  void saveBoard(const SummaryBoard& board, const UUID& meetingID,
                 const std::optional<std::string>& sourceGenerationID) const;
  // The id of the meeting's active generation; none when it has none.
  std::optional<std::string> activeGenerationID(const UUID& meetingID) const;
  // The stored document or board; none when absent or when the stored body does not
  // decode (never an error).
  std::optional<SummaryDoc> loadDoc(const UUID& meetingID) const;
  std::optional<SummaryBoard> loadBoard(const UUID& meetingID) const;
  // The meeting's action items in stored order; empty when it has none.
  std::vector<ActionItem> loadActionItems(const UUID& meetingID) const;
  // Sets one item's done flag; an unknown id changes nothing.
  void setActionItemDone(const UUID& actionItemID, bool done) const;
  // Whether the stored document was made from another generation than the active one;
  // false without a document.
  bool isSummaryStale(const UUID& meetingID) const;

  // Deletion and launch repair -------------------------------------------------------
  //
  // A deletion records an intent, removes the meeting's session folder, then deletes the
  // rows and the intent in one transaction; an intent left by a crash is finished by
  // replayDeletionIntents(). Only a folder that lies inside the sessions root (after
  // resolving symbolic links) is ever removed: the root passed to the operation, else
  // the "sessions" folder of the library folder this handle was opened in (an in-memory
  // library has none and removes no folder). Any other path is left alone and logged. An
  // intent whose folder could not be removed stays recorded (the rows still go) so that
  // the next replay tries again and the orphan scan does not resurrect the folder.

  // Throws the toolkit's error; a failure after the intent was recorded leaves it.
  void deleteMeeting(const UUID& meetingID) const;
  // Finishes every recorded deletion, in table order; the first failing row transaction
  // stops the replay and is thrown.
  void replayDeletionIntents(const std::optional<std::filesystem::path>& sessionsRoot = std::nullopt) const;
  // Deletes every meeting as deleteMeeting does, then `sessionsRoot` itself, then the
  // library-wide tables (lexicon, import jobs, processing runs, search rows).
  void deleteAllData(const std::optional<std::filesystem::path>& sessionsRoot) const;
  // The launch repair: replays deletions, fails meetings left recording or processing,
  // and turns orphan session folders of `sessionsRoot` into failed meetings, which it
  // returns in recovery order. Throws database errors; file-system trouble only skips.
  std::vector<Meeting> reconcileOnLaunch(const std::optional<std::filesystem::path>& sessionsRoot) const;

  // People --------------------------------------------------------------------------

  // Voiceprint id → the number of distinct meetings with a speaker linked to it.
  std::map<UUID, std::int64_t> voiceprintMeetingCounts() const;
  // The latest-started meetings (at most `limit`; negative: all) with a speaker linked to
  // the voiceprint and at least one counted utterance in their active generation.
  std::vector<PersonMeetingRow> voiceprintMeetings(const UUID& voiceprintID, std::int64_t limit) const;

  // The library folder this handle was opened in; none for an in-memory library.
  std::optional<std::filesystem::path> directory;

  // The writer every operation runs on (a DatabasePool on disk, a DatabaseQueue in memory).
  std::shared_ptr<DatabaseWriter> writer;

 private:
  explicit AppDatabase(std::shared_ptr<DatabaseWriter> w) : writer(std::move(w)) {}
};

}  // namespace vorn
