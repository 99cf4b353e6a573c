// The user's corrections of a transcript: utterance texts (as user revisions), deletion
// marks, and the speaker rows of a meeting. Each text or deletion change keeps the
// utterance's "transcript" search row in step inside the same transaction.

#include "Database/AppDatabase.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Database/TranscriptRecords.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn {

namespace {

// Applies the user's corrections in one write per call. The utterance methods first load the row
// and return quietly when the id is unknown; they then change the revisions or the deletion mark,
// and bring the search row in line with the text now shown. Shown text is the user revision if
// there is one, else the raw text. The speaker methods update the speaker rows directly,
// restricted to the given meeting, and leave the search rows alone.
constexpr const char* kTranscript = "transcript";

std::optional<UtteranceRecord> findUtterance(Connection& db, const UUID& utteranceID) {
  return db.fetchRecord<UtteranceRecord>("SELECT * FROM utterances WHERE id = ?", {utteranceID});
}

// Removes only revisions of origin 'user'; those of another origin stay.
void deleteUserRevisions(Connection& db, const UtteranceRecord& u) {
  db.execute("DELETE FROM content_revisions WHERE utterance_id = ? AND origin = 'user'", {u.id});
}

// Rewrites the utterance's search row with `text`; a deleted line, an echo or an empty
// text has none.
void reindex(Connection& db, const std::string& meeting, const UtteranceRecord& u, const std::string& text) {
  // Deleting first keeps the utterance at one transcript row at most, and leaves it with none when
  // the checks below return early.
  SearchIndexRows::deleteSearchRowsByRefID(db, u.id, kTranscript);
  if (u.echoOf || u.deletedAt || text.empty()) return;
  SearchIndexRows::insertRow(db, text, kTranscript, meeting, u.id, u.startMs);
}

}  // namespace

void AppDatabase::editUtterance(const UUID& meetingID, const UUID& utteranceID, const std::string& newText) const {
  writer->write([&](Connection& db) {
    auto u = findUtterance(db, utteranceID);
    if (!u) return;
    // The old correction goes before a new one is stored, so repeated edits replace each other
    // instead of piling up.
    deleteUserRevisions(db, *u);
    // A text equal to the recognised one is no correction: the raw text is current again.
    if (!canonicallyEqual(newText, u->rawText)) {
      db.insert(ContentRevisionRecord{.id = UUID::random().uuidString(),
                                      .utteranceId = u->id,
                                      .generationId = u->generationId,
                                      .displayText = newText,
                                      .origin = "user",
                                      .lexiconEntryId = std::nullopt,
                                      .createdAt = Date::now()});
    }
    // An edit of a deleted line stores its revision but gets no search row here; restoreUtterance
    // later indexes that revision.
    reindex(db, meetingID.uuidString(), *u, newText);
  });
}

// Takes back the text correction only; a deletion mark stays, and reindex then adds no search row.
void AppDatabase::revertUtterance(const UUID& meetingID, const UUID& utteranceID) const {
  writer->write([&](Connection& db) {
    auto u = findUtterance(db, utteranceID);
    if (!u) return;
    deleteUserRevisions(db, *u);
    reindex(db, meetingID.uuidString(), *u, u->rawText);
  });
}

// Marks the row instead of removing it and keeps its revisions, so restoreUtterance can bring back
// the corrected text. The meeting id is not needed: the row and its search rows are found by the
// utterance id.
void AppDatabase::deleteUtterance(const UUID&, const UUID& utteranceID, Date at) const {
  writer->write([&](Connection& db) {
    auto u = findUtterance(db, utteranceID);
    if (!u) return;
    db.execute("UPDATE utterances SET deleted_at = ? WHERE id = ?", {at, u->id});
    SearchIndexRows::deleteSearchRowsByRefID(db, u->id, kTranscript);
  });
}

void AppDatabase::restoreUtterance(const UUID& meetingID, const UUID& utteranceID) const {
  writer->write([&](Connection& db) {
    auto u = findUtterance(db, utteranceID);
    if (!u) return;
    db.execute("UPDATE utterances SET deleted_at = NULL WHERE id = ?", {u->id});
    // An echo has no search row even when it is not deleted, so clearing its mark is enough.
    if (u->echoOf) return;
    // The record was read before the UPDATE and still carries the old date; without this reset,
    // reindex would take the line for deleted and add no row.
    u->deletedAt.reset();
    auto revisions = SearchIndexRows::latestUserRevisions(db, u->generationId);
    auto revision = revisions.find(u->id);
    reindex(db, meetingID.uuidString(), *u, revision != revisions.end() ? revision->second.displayText : u->rawText);
  });
}

// A typed name drops both the confirmed and the suggested voiceprint, so the row no longer counts
// towards either person.
void AppDatabase::renameSpeaker(const UUID& meetingID, const UUID& speakerID, const std::string& name) const {
  writer->write([&](Connection& db) {
    db.execute(
        "UPDATE speakers SET name = ?, voiceprint_id = NULL, candidate_voiceprint_id = NULL\n"
        "WHERE id = ? AND meeting_id = ?",
        {name, speakerID, meetingID});
  });
}

// Settles the speaker's identity: the given voiceprint, or NULL for none, replaces the old link,
// and any pending candidate is cleared.
void AppDatabase::assignSpeaker(const UUID& meetingID, const UUID& speakerID, const std::optional<UUID>& voiceprintID,
                                const std::string& name) const {
  writer->write([&](Connection& db) {
    db.execute(
        "UPDATE speakers SET name = ?, voiceprint_id = ?, candidate_voiceprint_id = NULL\n"
        "WHERE id = ? AND meeting_id = ?",
        {name, voiceprintID, speakerID, meetingID});
  });
}

void AppDatabase::clearSpeakerCandidate(const UUID& meetingID, const UUID& speakerID) const {
  writer->write([&](Connection& db) {
    db.execute("UPDATE speakers SET candidate_voiceprint_id = NULL WHERE id = ? AND meeting_id = ?",
               {speakerID, meetingID});
  });
}

void AppDatabase::mergeSpeaker(const UUID& meetingID, const UUID& source, const UUID& target) const {
  if (source == target) return;
  writer->write([&](Connection& db) {
    auto count = db.fetchOne<std::int64_t>("SELECT COUNT(*) FROM speakers WHERE meeting_id = ? AND id IN (?, ?)",
                                           {meetingID, source, target});
    // Both speakers must belong to this meeting; otherwise nothing changes.
    if (count != 2) return;
    // The lines move before the source row is deleted, so none is left pointing at a removed
    // speaker. They move in every generation, as only the speaker id is compared.
    db.execute("UPDATE utterances SET speaker_id = ? WHERE speaker_id = ?", {target, source});
    db.execute("DELETE FROM speakers WHERE id = ? AND meeting_id = ?", {source, meetingID});
  });
}

}  // namespace vorn
