#pragma once
// The handle of the library database, the single SQLite file "vorn.sqlite" in the library
// folder. Copies share one writer, which closes when the last copy goes away. Safe to
// share between threads: the writer serialises writes and runs reads concurrently.
//
// Every operation is one read or one write transaction on `writer`, run synchronously on
// the caller's thread. Operations throw the toolkit's errors (DatabaseError,
// RowDecodingError) unchanged and log nothing; only opening (with the session paths of
// a moved library), migration and the schema check log, under "persistence".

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
#include "Database/LexiconRecords.hpp"
#include "Database/PersonMeetingRow.hpp"
#include "Database/SearchHit.hpp"
#include "Database/TranscriptRecords.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Models/Lexicon/LexiconBackup.hpp"
#include "Models/Lexicon/LexiconEntry.hpp"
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
  // folder) and the database as needed, both private to the user (as are the -wal and
  // -shm files SQLite makes beside it), keeps it in WAL mode, runs every pending
  // migration, adds the index on utterances(speaker_id) that keeps a deletion quick
  // (outside the migrations: the schema version stays), then brings the session paths of
  // a library that was moved back to its own folder (adoptMovedSessionPaths). A library
  // whose folder lets other users in is first made private, whole (makePrivate), and
  // "library.madePrivate" logged. Throws the file system's error, DatabaseError, or a
  // migration's error.
  static AppDatabase onDisk(const std::optional<std::filesystem::path>& directory = std::nullopt);
  // Read-only, for the server: never creates and never migrates; statements that meet a
  // lock retry for up to 2.0 seconds. Throws DatabaseAccessError (libraryNotFound) when
  // the folder has no database file, or DatabaseError. Follow with
  // verifySchemaCompatibility().
  static AppDatabase readOnly(const std::optional<std::filesystem::path>& directory = std::nullopt);
  // A private in-memory database, migrated and indexed as onDisk does, for tests and
  // previews.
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
  // An absent path stores NULL: the meeting has no audio folder (any more).
  void updateMeetingSessionPath(const UUID& id, const std::optional<std::string>& path) const;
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

  // A session folder is found by its place in the library: a stored path that does not
  // exist is looked for by what follows its "sessions" component under the sessions root
  // (SessionPlace), by the deletion, the launch repair and the stores alike.

  // Brings the session paths of a library that was moved whole back to its own folders:
  // in one write transaction, every stored path (meetings and pending deletions) that lies
  // outside `sessionsRoot` but whose place exists inside it is rewritten to that place.
  // Returns the number of meetings rewritten, and logs it when there were any
  // ("library.sessionPathsMoved", category persistence). Never throws: a failure is
  // logged ("library.sessionPathsFailed") and leaves every path as it was. onDisk() runs
  // it on the library folder's "sessions".
  std::int64_t adoptMovedSessionPaths(const std::filesystem::path& sessionsRoot) const;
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

  // Lexicon -------------------------------------------------------------------------
  //
  // Proper nouns (entries) with their misheard forms (aliases). Surfaces and aliases are
  // trimmed of white space and line breaks before they are looked up or stored; at most
  // one entry exists per exact (surface, scope raw form) pair, and a rejected alias never
  // turns active again. An operation with nothing to do (a blank surface, an empty alias,
  // an empty id list) opens no transaction. An id that names no entry is no error.

  // The global entries and, with a meeting, that meeting's entries: starred first, then
  // by hit count (descending), then by id.
  std::vector<LexiconEntry> lexiconEntries(const std::optional<UUID>& meetingID) const;
  // Every entry, every scope: starred first, then by hit count, then most recently updated.
  std::vector<LexiconEntry> allLexiconEntries() const;
  // The entries of the given rows, in their order (rows without an id are skipped), each
  // with its aliases sorted by text (code points of the NFC form), read in one query
  // inside the caller's transaction. Stored texts outside the known sets never fail: an
  // unknown source reads as manual, an unparsable scope as global, an unknown alias
  // status as active, a NULL reading as the surface's reading.
  static std::vector<LexiconEntry> hydrate(Connection& db, const std::vector<LexiconEntryRecord>& records);

  // Finds the entry of (surface, scope) or creates it (reading and, when `lang` is none,
  // language derived from the surface; unstarred unless `starred`), refreshes an existing
  // one (its star when `starred` is given, its update date), and counts `alias` as active
  // unless it is empty or canonically equal to the surface. One write transaction. None
  // for a blank surface.
  std::optional<LexiconEntry> upsertLexiconEntry(std::string_view surface, const std::optional<std::string>& alias,
                                                 const std::optional<std::string>& lang, LexiconSource source,
                                                 const LexiconScope& scope, std::optional<bool> starred,
                                                 Date now) const;
  // Counts one sighting of the (trimmed, non-blank) alias of an entry inside the caller's
  // transaction: a known alias gains one and becomes "rejected" when `status` is, keeping
  // its status otherwise; an unknown one is inserted with `status` seen once. The entry
  // must exist (the foreign key fails otherwise).
  static void touchAlias(Connection& db, std::int64_t entryID, std::string_view alias, std::string_view status);
  // Marks an existing alias (matched untrimmed) rejected; creates nothing.
  void rejectLexiconAlias(std::int64_t entryID, const std::string& alias) const;
  // Deletes the entry and, by cascade, its aliases.
  void deleteLexiconEntry(std::int64_t id) const;
  void setLexiconStarred(std::int64_t id, bool starred, Date now) const;
  // Makes a meeting's entry global: folded into the global entry of the same surface when
  // there is one (aliases touched there with their status, the entry deleted), otherwise
  // rescoped in place. A global or missing entry changes nothing.
  void promoteLexiconEntry(std::int64_t id, Date now) const;
  // One more hit and the last-hit date for each id, in order (an id twice counts twice).
  void noteLexiconHits(const std::vector<std::int64_t>& ids, Date now) const;

  // One line of a meeting's active transcript as the user sees it.
  struct CurrentLine {
    UtteranceRecord record;
    std::string text;  // the latest user revision's text, else the raw text
  };
  // The content lines (echoes and deleted lines dropped) of the meeting's active
  // generation in line order, inside the caller's transaction; empty when it has none.
  static std::vector<CurrentLine> displayTexts(Connection& db, const UUID& meetingID);

  // Where an alias occurs in a line: case-sensitive, in NFC, beginning and ending on
  // user-perceived character boundaries. An alias that begins (or ends) with a letter or
  // digit that is not Han does not match where such a character precedes (or follows) it,
  // so "jon" is not found in "jones"; Han text matches as a plain substring. With a
  // surface, occurrences of the alias inside an occurrence of the surface (found left to
  // right without overlaps) are not counted either, so the count is exactly the number of
  // lines replaceLexiconOccurrences with that surface would change.

  // The number of current lines holding the alias at least once; 0 for an empty alias
  // (no transaction). One read transaction.
  std::int64_t countLexiconOccurrences(const UUID& meetingID, const std::string& alias,
                                       const std::optional<std::string>& surface = std::nullopt) const;
  // Replaces the alias by the surface in every current line, left to right without
  // overlaps, and returns the number of lines changed. A changed line keeps one user
  // revision with its new text (none when that equals its raw text) and its search row is
  // rewritten. 0 without a transaction for an empty alias or one equal to the surface.
  // One write transaction: a failure undoes every line.
  std::int64_t replaceLexiconOccurrences(const UUID& meetingID, const std::string& alias, const std::string& surface,
                                         Date now) const;

  // The whole lexicon as a backup (version 1), in allLexiconEntries order. One read.
  LexiconBackup exportLexicon() const;
  // Merges a backup into the lexicon as global entries, item by item in document order,
  // each in a write transaction of its own followed by one for its aliases (active, then
  // rejected). Returns the number of items that gave an entry; blank surfaces are skipped.
  // The first error stops the import and is thrown; what was written before it stays.
  std::int64_t importLexicon(const LexiconBackup& backup, Date now) const;

  // The library folder this handle was opened in; none for an in-memory library.
  std::optional<std::filesystem::path> directory;

  // The writer every operation runs on (a DatabasePool on disk, a DatabaseQueue in memory).
  std::shared_ptr<DatabaseWriter> writer;

 private:
  explicit AppDatabase(std::shared_ptr<DatabaseWriter> w) : writer(std::move(w)) {}
};

}  // namespace vorn
