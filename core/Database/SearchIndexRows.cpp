/*
 * Keeps a meeting's search rows in step with its stored content by writing and deleting pairs
 * across `search_index` and `search_ref`. The insert helpers for documents, boards and action
 * items reduce their input to plain texts and pass each to `insertRow`, while the delete functions
 * find index rows through `search_ref`. The helpers only add, so a caller replacing content must
 * delete the old rows first or they will be found twice. `rebuildSearchIndex` does this for a
 * whole meeting: it clears everything, then reads the title, transcript, artifacts and action
 * items again.
 */
#include "Database/SearchIndexRows.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Database/MeetingRecord.hpp"

namespace vorn {

namespace {

constexpr const char* kInsertIndex =
    "INSERT INTO search_index(text, kind, meeting_id, ref_id, time_ms) VALUES (?, ?, ?, ?, ?)";
constexpr const char* kInsertRef = "INSERT INTO search_ref(fts_rowid, kind, meeting_id, ref_id) VALUES (?, ?, ?, ?)";

}  // namespace

void SearchIndexRows::insertRow(Connection& db, const std::string& text, const std::string& kind,
                                const std::string& meetingID, const std::string& refID,
                                std::optional<std::int64_t> timeMs) {
  // The index row has to go in first: its new rowid is what links the pair, and it must be read
  // before the second insert can change the connection's last rowid.
  db.execute(kInsertIndex, {text, kind, meetingID, refID, timeMs});
  db.execute(kInsertRef, {db.lastInsertedRowID(), kind, meetingID, refID});
}

void SearchIndexRows::deleteSearchRowsByRefID(Connection& db, const std::string& refID, const std::string& kind) {
  // The order matters: the subquery reads `search_ref`, so clearing that table first would leave
  // the index rows with nothing to find them by.
  db.execute(
      "DELETE FROM search_index WHERE rowid IN\n"
      "  (SELECT fts_rowid FROM search_ref WHERE ref_id = ? AND kind = ?)",
      {refID, kind});
  db.execute("DELETE FROM search_ref WHERE ref_id = ? AND kind = ?", {refID, kind});
}

void SearchIndexRows::deleteSearchRowsByMeetingID(Connection& db, const std::string& meetingID,
                                                  const std::optional<std::string>& kind) {
  if (kind) {
    db.execute(
        "DELETE FROM search_index WHERE rowid IN\n"
        "  (SELECT fts_rowid FROM search_ref WHERE meeting_id = ? AND kind = ?)",
        {meetingID, *kind});
    db.execute("DELETE FROM search_ref WHERE meeting_id = ? AND kind = ?", {meetingID, *kind});
  } else {
    // Without a kind the meeting id alone selects the rows, again taking the index rows before the
    // references that lead to them.
    db.execute(
        "DELETE FROM search_index WHERE rowid IN\n"
        "  (SELECT fts_rowid FROM search_ref WHERE meeting_id = ?)",
        {meetingID});
    db.execute("DELETE FROM search_ref WHERE meeting_id = ?", {meetingID});
  }
}

std::vector<std::string> SearchIndexRows::docSearchTexts(const SummaryDoc& doc) {
  std::vector<std::string> texts{doc.headline, doc.overview};
  for (const auto& b : doc.takeaways) texts.push_back(b.text);
  for (const auto& topic : doc.topics) {
    texts.push_back(topic.title);
    for (const auto& group : topic.groups) {
      if (group.title) texts.push_back(*group.title);
      // A labelled point is indexed as one text, so label "Cost" with text "too high" becomes
      // "Cost:too high" and both parts lead to the same row.
      for (const auto& point : group.points) texts.push_back(point.label ? *point.label + ":" + point.text : point.text);
    }
  }
  for (const auto& b : doc.decisions) texts.push_back(b.text);
  for (const auto& b : doc.openQuestions) texts.push_back(b.text);
  for (const auto& g : doc.glossary) texts.push_back(g.term + ":" + g.definition);
  // Filtering once at the end covers the plain fields; joined texts contain at least the colon and
  // so stay.
  std::erase_if(texts, [](const std::string& t) { return t.empty(); });
  return texts;
}

void SearchIndexRows::insertDocSearchRows(Connection& db, const std::string& meetingID, const std::string& artifactID,
                                          const SummaryDoc& doc) {
  // All texts of the document share the artifact's id as reference, so one
  // `deleteSearchRowsByRefID` call with kind "summary" removes them together.
  for (const auto& text : docSearchTexts(doc)) insertRow(db, text, "summary", meetingID, artifactID, std::nullopt);
}

void SearchIndexRows::insertBoardSearchRows(Connection& db, const std::string& meetingID,
                                            const std::string& artifactID, const SummaryBoard& board) {
  for (const auto& text : board.allTexts())
    if (!text.empty()) insertRow(db, text, "summary", meetingID, artifactID, std::nullopt);
}

void SearchIndexRows::insertActionItemSearchRows(Connection& db, const std::string& meetingID,
                                                 const std::vector<ActionItemRecord>& items) {
  for (const auto& item : items) {
    std::string text = VornCoreL10n::string("Action item: %@", {item.text});
    if (item.assignee) text += " @" + *item.assignee;
    // The reference is the item's own id, not an artifact's, so deleting an artifact's rows leaves
    // action items in place.
    if (!text.empty()) insertRow(db, text, "summary", meetingID, item.id, item.evidenceStartMs);
  }
}

// Rows arrive oldest first and each overwrites the entry of its utterance, so the last one wins.
// With revisions created at 10, 20 and 20, the map ends with whichever of the two at 20 has the
// higher rowid.
std::unordered_map<std::string, ContentRevisionRecord> SearchIndexRows::latestUserRevisions(
    Connection& db, const std::string& generationID) {
  std::unordered_map<std::string, ContentRevisionRecord> latest;
  db.cachedStatement(
        "SELECT * FROM content_revisions WHERE generation_id = ? AND origin = 'user' ORDER BY created_at, rowid")
      .forEachRow({generationID}, [&](const Row& row) {
        auto revision = ContentRevisionRecord::fromRow(row);
        // The key is copied out beforehand because the revision it belongs to is moved into the
        // map by the same call.
        std::string key = revision.utteranceId;
        latest.insert_or_assign(std::move(key), std::move(revision));
      });
  return latest;
}

void SearchIndexRows::rebuildSearchIndex(Connection& db, const std::string& meetingID) {
  // Clearing comes before the title lookup so that a meeting whose row is gone also loses its
  // search rows.
  deleteSearchRowsByMeetingID(db, meetingID, std::nullopt);
  auto title = db.fetchOne<std::string>("SELECT title FROM meetings WHERE id = ?", {meetingID});
  if (!title) {
    // No meeting row (or, impossibly, a NULL title): nothing to index.
    return;
  }
  // The title has no row of its own to point at, so the meeting's id serves as both meeting and
  // reference.
  if (!title->empty()) insertRow(db, *title, "title", meetingID, meetingID, std::nullopt);

  auto generation = db.fetchOne<std::string>(
      "SELECT id FROM generations WHERE meeting_id = ? AND status = 'active' LIMIT 1", {meetingID});
  if (generation) {
    auto utterances =
        db.fetchRecords<UtteranceRecord>("SELECT * FROM utterances WHERE generation_id = ? ORDER BY seq", {*generation});
    auto revisions = latestUserRevisions(db, *generation);
    for (const auto& u : utterances) {
      // Echoes of other utterances and deleted ones stay out of the index.
      if (u.echoOf || u.deletedAt) continue;
      auto revision = revisions.find(u.id);
      // A user revision replaces the raw text even when it is empty; such an utterance then gets
      // no row instead of falling back to its raw text.
      const std::string& text = revision != revisions.end() ? revision->second.displayText : u.rawText;
      if (!text.empty()) insertRow(db, text, "transcript", meetingID, u.id, u.startMs);
    }
  }

  auto artifacts = db.fetchRecords<ArtifactRecord>("SELECT * FROM artifacts WHERE meeting_id = ?", {meetingID});
  for (const auto& artifact : artifacts) {
    // A stored body that no longer decodes is left out of the index, not an error.
    if (artifact.kind == "doc") {
      if (auto doc = artifact.body<SummaryDoc>()) insertDocSearchRows(db, meetingID, artifact.id, *doc);
    } else if (artifact.kind == "board") {
      if (auto board = artifact.body<SummaryBoard>()) insertBoardSearchRows(db, meetingID, artifact.id, *board);
    }
  }

  // Action items are indexed whether or not the meeting has an active generation or any artifact.
  insertActionItemSearchRows(
      db, meetingID,
      db.fetchRecords<ActionItemRecord>("SELECT * FROM action_items WHERE meeting_id = ? ORDER BY seq", {meetingID}));
}

}  // namespace vorn
