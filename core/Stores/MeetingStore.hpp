#pragma once
// The one object through which the application reads and changes the meetings of the
// library: the published list of every meeting, per-meeting caches of the transcript,
// summary document, board and action items, and two counters that tell views that some
// cached transcript or summary changed.
//
// Thread: the main thread (SerialExecutor::main()) only, except loadTranscriptInBackground
// and searchInBackground, which may be called from any thread and whose work touches only
// the database handle. Make it with MeetingStore::make(); other components may hold it
// weakly.
//
// Writes go to the database first, one transaction each, then to the published list and
// the caches, also when the database refused the write: the store does not pass database
// failures up. It logs the failures of add, setTranscript, setDocArtifacts, setBoard and
// deleteAll (category "persistence") and ignores the rest; the Boolean results of
// setTranscript, setDocArtifacts, setBoard and deleteAll tell whether the database took
// the write.
//
// Caches are read through: a miss reads the database, and what was found is kept until an
// operation of the store replaces or drops it. Absences are not cached (the next call reads
// again), except that actionItems() keeps the empty list it falls back to after a read
// error. Cached values are shared and immutable: a caller may keep one as long as it likes,
// and an edit replaces the entry with a changed copy.
//
// Published fields notify on every assignment the store makes: a change of the whole list
// or of one field of one listed meeting is one notification each.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Models/LibraryTab.hpp"
#include "Models/Meeting.hpp"
#include "Stores/MeetingGrouping.hpp"

namespace vorn {

class MeetingStore {
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Called with the meeting, the speaker's old name and its new name.
  using SpeakerRenamedHook = std::function<void(const UUID&, const std::string&, const std::string&)>;

  // Runs the launch repair on `sessionsRoot` (the meetings it recovers from orphaned
  // session folders become recoveredMeetingIDs), then loads every meeting. A failure of
  // either step is silent: the ids, or the list, stay empty.
  static std::shared_ptr<MeetingStore> make(AppDatabase database, std::optional<std::filesystem::path> sessionsRoot);
  MeetingStore(Passkey, AppDatabase database, std::optional<std::filesystem::path> sessionsRoot);
  MeetingStore(const MeetingStore&) = delete;
  MeetingStore& operator=(const MeetingStore&) = delete;

  // Published state ------------------------------------------------------------------
  // Observe these; only the store sets them.

  // Every meeting, newest created first as loaded; add() puts a new one in front.
  Observable<std::vector<Meeting>> meetings;
  // The meetings the launch repair made from orphaned session folders, in its order.
  Observable<std::vector<UUID>> recoveredMeetingIDs;
  // +1 after every change or removal of a cached summary document, board or action items.
  Observable<std::int64_t> summaryRevision{0};
  // +1 after every transcript save, reload or edit.
  Observable<std::int64_t> transcriptRevision{0};

  // Set by the host; read at the moment renameSpeaker() calls it.
  SpeakerRenamedHook onSpeakerRenamed;

  // Reads -----------------------------------------------------------------------------

  // The first listed meeting with this id.
  std::optional<Meeting> meeting(const UUID& id) const;

  // The meeting's active transcript; null when it has none or it cannot be read.
  std::shared_ptr<const Transcript> transcript(const UUID& meetingID);
  bool isTranscriptCached(const UUID& meetingID) const;
  // Reads the transcript on a worker thread, leaving the caches alone; none when it has
  // none or the read fails. Any thread. The work holds no reference to the store; like
  // every Task, dropping the handle cancels and waits, so keep it until value().
  [[nodiscard]] Task<std::optional<Transcript>> loadTranscriptInBackground(const UUID& meetingID) const;
  // Caches a transcript loaded in the background, unless one is cached already or the
  // meeting is no longer listed. No revision changes.
  void primeTranscriptCache(Transcript transcript, const UUID& meetingID);
  // Re-reads the transcript into the cache (a miss or read error drops the entry), then
  // transcriptRevision +1.
  void reloadTranscript(const UUID& meetingID);

  // The stored summary document and board; null when absent or unreadable.
  std::shared_ptr<const SummaryDoc> doc(const UUID& meetingID);
  std::shared_ptr<const SummaryBoard> board(const UUID& meetingID);
  // The meeting's action items in stored order; never null. A read error gives, and
  // caches, the empty list.
  std::shared_ptr<const std::vector<ActionItem>> actionItems(const UUID& meetingID);

  // Whether the summary was made from another transcript generation; false on a read error.
  bool isSummaryStale(const UUID& meetingID) const;
  // The active transcript generation; none on a read error. Read it before generating a
  // summary and pass it back as sourceGenerationID.
  std::optional<std::string> activeGenerationID(const UUID& meetingID) const;
  // The remembered listening position in milliseconds; 0 on a read error.
  std::int64_t playbackPosition(const UUID& meetingID) const;

  // Writes ----------------------------------------------------------------------------

  // Inserts the meeting and lists it first, also when the insert fails (logged as
  // "meeting.insertFailed").
  void add(const Meeting& meeting);
  // Writes and publishes the state of a listed meeting; an unlisted id writes nothing.
  // Progress reports within one processing stage closer than 0.01 to the listed progress
  // are dropped, so engines may report as often as they like.
  void updateState(const UUID& meetingID, const MeetingState& state);
  // Saves the transcript as the meeting's new active generation. True when the database
  // took it; the cache then holds the transcript as stored (with the database's ids).
  // False when it refused it ("transcript.saveFailed"); the cache then holds `transcript`.
  // transcriptRevision +1 either way.
  bool setTranscript(const Transcript& transcript, const UUID& meetingID);
  // Write one field of a listed meeting and publish it; an unlisted id writes nothing.
  void setDuration(std::int64_t durationMs, const UUID& meetingID);
  void setSessionPath(const std::optional<std::string>& path, const UUID& meetingID);
  void setLanguage(TranscriptionLanguage language, const UUID& meetingID);
  // Saves the document with its action items, tied to `sourceGenerationID` (none: the
  // active generation). Then, whatever the save did: caches the document, drops the
  // cached board, re-reads the action items (the given ones when that fails),
  // summaryRevision +1, and publishes the listed meeting's summary preview, then its
  // summary title. True when the database took the save ("doc.saveFailed" otherwise).
  bool setDocArtifacts(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, const UUID& meetingID,
                       const std::optional<std::string>& sourceGenerationID = std::nullopt);
  // Saves the board (generation as above), caches it whatever the save did, then
  // summaryRevision +1. True when the database took it ("board.saveFailed" otherwise).
  bool setBoard(const SummaryBoard& board, const UUID& meetingID,
                const std::optional<std::string>& sourceGenerationID = std::nullopt);
  // Failures are ignored; nothing is published.
  void setPlaybackPosition(std::int64_t positionMs, const UUID& meetingID);
  // Deletes the meeting's folder and rows (an interrupted deletion finishes at the next
  // launch), then unlists it and drops its cache entries, also when the database step
  // failed; summaryRevision +1.
  void deleteMeeting(const UUID& meetingID);

  // Browsing and library-wide operations ----------------------------------------------

  // The meetings of `tab`, newest created first (ties: greater id first), in date
  // sections for the current instant and the user's calendar: today, yesterday, this
  // week, earlier, each only when it holds a meeting. Computed afresh on every call.
  std::vector<MeetingSection> groupedMeetings(LibraryTab tab = LibraryTab::all) const;
  // Full-text search for `query` trimmed of blanks (line breaks stay); empty when nothing
  // is left (the database is not read) or the search fails.
  std::vector<MeetingSearchResult> search(std::string_view query) const;
  // search() on a worker thread, reading only the database handle. Any thread.
  [[nodiscard]] Task<std::vector<MeetingSearchResult>> searchInBackground(std::string query) const;
  // Stores `title` exactly as given as the listed meeting's hand-set title and publishes
  // the title, then the custom flag; an unlisted id writes nothing.
  void rename(const UUID& meetingID, const std::string& title);
  // Deletes every meeting with its folder, the sessions folder and the library-wide data,
  // then the log files. True when everything went. On a failure, logged after the purge
  // as "deleteAll.failed", `meetings` shows what the database still holds. Every cache is
  // emptied and summaryRevision +1 either way.
  bool deleteAll();
  // The backup document of the whole library. Throws the export's error.
  std::string exportBackup() const;

  // Transcript, speaker and action-item edits ------------------------------------------
  // Each writes to the database (a failure is ignored), mirrors the change into the
  // cached transcript when there is one (re-reading it when the change finds no target),
  // and then transcriptRevision +1. Texts and names that trim to nothing are ignored.

  // `newText` trimmed of blanks and line breaks; equal to the recognised text, it
  // removes the user's text.
  void editUtterance(const UUID& meetingID, const UUID& utteranceID, const std::string& newText);
  void revertUtterance(const UUID& meetingID, const UUID& utteranceID);
  // Marks the line deleted now (whole milliseconds); it stays, so it can be restored.
  void deleteUtterance(const UUID& meetingID, const UUID& utteranceID);
  void restoreUtterance(const UUID& meetingID, const UUID& utteranceID);
  // `name` trimmed of blanks (line breaks stay). Unties the speaker from every voiceprint;
  // calls onSpeakerRenamed when the old name was known and differs.
  void renameSpeaker(const UUID& meetingID, const UUID& speakerID, const std::string& name);
  // Moves the source speaker's lines to `target` and removes the source.
  void mergeSpeaker(const UUID& meetingID, const UUID& source, const UUID& target);
  // `name` trimmed as in renameSpeaker; confirms `voiceprintID` (none: unties) and drops
  // the suggestion. The hook is not called.
  void assignSpeaker(const UUID& meetingID, const UUID& speakerID, const std::optional<UUID>& voiceprintID,
                     const std::string& name);
  void clearSpeakerCandidate(const UUID& meetingID, const UUID& speakerID);
  // Flips the item's done flag; an unknown item changes nothing. summaryRevision +1.
  void toggleActionItem(const UUID& meetingID, const UUID& itemID);

 private:
  // The index of the first listed meeting with this id.
  std::optional<std::size_t> indexOf(const UUID& meetingID) const;
  // Changes one field of the listed meeting at `index`: one notification.
  template <class F>
  void changeListed(std::size_t index, F&& change) {
    meetings.update([&](std::vector<Meeting>& list) { change(list[index]); });
  }
  // Writes one field of the first listed meeting with this id (a failure is ignored),
  // then publishes the change; an unlisted id writes nothing. Whether it was listed.
  template <class Write, class Change>
  bool writeListed(const UUID& meetingID, Write&& write, Change&& change) {
    auto index = indexOf(meetingID);
    if (!index) return false;
    try {
      write();
    } catch (const std::exception&) {
    }
    changeListed(*index, change);
    return true;
  }
  void bump(Observable<std::int64_t>& revision) { revision.set(revision.value() + 1); }
  std::optional<std::string> generationFor(const UUID& meetingID, const std::optional<std::string>& given) const;
  void clearSummaryCaches(const UUID& meetingID);
  // Applies `change` to a copy of the cached transcript and caches the copy when the
  // change found its target (it returns whether it did), else re-reads; nothing when the
  // transcript is not cached. transcriptRevision +1 in every case.
  void mutateTranscript(const UUID& meetingID, const std::function<bool(Transcript&)>& change);
  // The transcript from the database into the cache; a miss or read error drops the entry.
  void rereadTranscript(const UUID& meetingID);

  AppDatabase database_;
  std::optional<std::filesystem::path> sessionsRoot_;
  std::unordered_map<UUID, std::shared_ptr<const Transcript>> transcriptCache_;
  std::unordered_map<UUID, std::shared_ptr<const SummaryDoc>> docCache_;
  std::unordered_map<UUID, std::shared_ptr<const SummaryBoard>> boardCache_;
  std::unordered_map<UUID, std::shared_ptr<const std::vector<ActionItem>>> actionItemsCache_;
};

}  // namespace vorn
