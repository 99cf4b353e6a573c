// Summary artifacts (the document and the board, stored as JSON) and action items, with
// their "summary" search rows, and the staleness of a summary against the transcript.

#include <unordered_set>

#include "Database/AppDatabase.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Database/SummaryRecords.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn {

namespace {

// Each summary save replaces stored JSON, the rows derived from it and its "summary" search rows
// inside one write, so they change together. Saving a document clears every artifact of the
// meeting, the board included, whereas saving a board replaces only the board; a board meant to
// accompany a new document must therefore be saved after it. Both record the transcript generation
// they were made from, and the staleness test compares the document's with the active one. Loading
// takes the row in a read, decodes its body afterwards, and gives nothing when no row of that kind
// exists.
template <class T>
std::optional<T> loadArtifactBody(DatabaseWriter& writer, ArtifactRecord::Kind kind, const UUID& meetingID) {
  auto artifact = writer.read([&](Connection& db) {
    return db.fetchRecord<ArtifactRecord>("SELECT * FROM artifacts WHERE meeting_id = ? AND kind = ? LIMIT 1",
                                          {meetingID, ArtifactRecord::rawValue(kind)});
  });
  if (!artifact) return std::nullopt;
  return artifact->template body<T>();
}

// Every call makes a new random ID, so a replaced artifact never passes its ID on. Search rows
// that refer to the old ID have to be removed by that old ID, as saveBoard does.
ArtifactRecord artifactRecord(const std::string& meeting, ArtifactRecord::Kind kind,
                              const std::optional<std::string>& sourceGenerationID, std::string body, Date now) {
  return ArtifactRecord{.id = UUID::random().uuidString(),
                        .meetingId = meeting,
                        .kind = std::string(ArtifactRecord::rawValue(kind)),
                        .sourceGenerationId = sourceGenerationID,
                        .bodyJson = std::move(body),  // the JSON writer only emits valid UTF-8
                        .createdAt = now};
}

}  // namespace

void AppDatabase::saveDoc(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, const UUID& meetingID,
                          const std::optional<std::string>& sourceGenerationID) const {
  const std::string meeting = meetingID.uuidString();
  // Encoding comes before the write, so a failure here leaves the stored summary untouched and the
  // writer is not held meanwhile.
  std::string body = encodeJSON(doc);
  writer->write([&](Connection& db) {
    // One timestamp serves the artifact, the action items and the meeting row.
    const Date now = Date::now();
    // There is no filter on kind here, so the board goes together with the old document.
    db.execute("DELETE FROM artifacts WHERE meeting_id = ?", {meeting});
    ArtifactRecord artifact = artifactRecord(meeting, ArtifactRecord::Kind::doc, sourceGenerationID, body, now);
    db.insert(artifact);

    // Ticks survive a new summary by text: the user ticked a to-do, not a row.
    std::unordered_set<std::string> doneTexts;
    // The ticked texts must be read before the DELETE below removes them. Comparing canonical
    // forms lets a tick carry over when the same text is encoded differently; a reworded to-do
    // starts unticked.
    for (const auto& text :
         db.fetchAll<std::string>("SELECT text FROM action_items WHERE meeting_id = ? AND done = 1", {meeting}))
      doneTexts.insert(canonicalForm(text));
    db.execute("DELETE FROM action_items WHERE meeting_id = ?", {meeting});

    std::vector<ActionItemRecord> rows;
    rows.reserve(actionItems.size());
    // The position in the list becomes seq, so the third item is stored with 2 and loadActionItems
    // can return the items in the given order.
    for (std::size_t i = 0; i < actionItems.size(); ++i) {
      const ActionItem& item = actionItems[i];
      // An item is done if it arrives done or if its text was ticked before, so a new summary can
      // add ticks to matching texts but not take them away. Without evidence both time columns
      // stay null.
      ActionItemRecord row{.id = item.id.uuidString(),
                           .meetingId = meeting,
                           .seq = static_cast<std::int64_t>(i),
                           .text = item.text,
                           .assignee = item.assignee,
                           .due = item.due,
                           .sourceSpeakerId = item.sourceSpeakerID ? std::optional(item.sourceSpeakerID->uuidString())
                                                                   : std::nullopt,
                           .done = item.done || doneTexts.count(canonicalForm(item.text)) > 0,
                           .evidenceStartMs = item.evidence ? std::optional(item.evidence->startMs) : std::nullopt,
                           .evidenceEndMs = item.evidence ? std::optional(item.evidence->endMs) : std::nullopt,
                           .sourceGenerationId = sourceGenerationID,
                           .createdAt = now};
      db.insert(row);
      // The row is moved only after its insert, and kept because the search rows are built from
      // the same records.
      rows.push_back(std::move(row));
    }

    db.execute("UPDATE meetings SET summary_preview = ?, summary_title = ?, updated_at = ? WHERE id = ?",
               {doc.overview, doc.headline, now, meeting});
    // This clears the summary search rows of the whole meeting, matching the deletion of all its
    // artifacts and action items above. It must precede the two inserts, or it would remove the
    // new rows as well.
    SearchIndexRows::deleteSearchRowsByMeetingID(db, meeting, "summary");
    SearchIndexRows::insertDocSearchRows(db, meeting, artifact.id, doc);
    SearchIndexRows::insertActionItemSearchRows(db, meeting, rows);
  });
}

void AppDatabase::saveBoard(const SummaryBoard& board, const UUID& meetingID,
                            const std::optional<std::string>& sourceGenerationID) const {
  const std::string meeting = meetingID.uuidString();
  std::string body = board.encodedJSON();
  writer->write([&](Connection& db) {
    // The old IDs are read before the DELETE, since afterwards nothing would tell which search
    // rows belonged to the old board.
    auto oldIDs =
        db.fetchAll<std::string>("SELECT id FROM artifacts WHERE meeting_id = ? AND kind = 'board'", {meeting});
    db.execute("DELETE FROM artifacts WHERE meeting_id = ? AND kind = 'board'", {meeting});
    ArtifactRecord artifact =
        artifactRecord(meeting, ArtifactRecord::Kind::board, sourceGenerationID, std::move(body), Date::now());
    db.insert(artifact);
    // Deletion goes by artifact ID rather than by meeting, because the document and the action
    // items have "summary" rows of their own that must stay.
    for (const auto& id : oldIDs) SearchIndexRows::deleteSearchRowsByRefID(db, id, "summary");
    SearchIndexRows::insertBoardSearchRows(db, meeting, artifact.id, board);
  });
}

// Gives nothing while the meeting has no active generation. isSummaryStale compares a document's
// stored source with this same value.
std::optional<std::string> AppDatabase::activeGenerationID(const UUID& meetingID) const {
  return writer->read([&](Connection& db) {
    return db.fetchOne<std::string>("SELECT id FROM generations WHERE meeting_id = ? AND status = 'active' LIMIT 1",
                                    {meetingID});
  });
}

std::optional<SummaryDoc> AppDatabase::loadDoc(const UUID& meetingID) const {
  return loadArtifactBody<SummaryDoc>(*writer, ArtifactRecord::Kind::doc, meetingID);
}

std::optional<SummaryBoard> AppDatabase::loadBoard(const UUID& meetingID) const {
  return loadArtifactBody<SummaryBoard>(*writer, ArtifactRecord::Kind::board, meetingID);
}

std::vector<ActionItem> AppDatabase::loadActionItems(const UUID& meetingID) const {
  return writer->read([&](Connection& db) {
    std::vector<ActionItem> items;
    db.cachedStatement("SELECT * FROM action_items WHERE meeting_id = ? ORDER BY seq")
        .forEachRow({meetingID}, [&](const Row& row) { items.push_back(ActionItemRecord::fromRow(row).actionItem()); });
    return items;
  });
}

// Only the flag changes; an unknown ID updates no row and raises no error. The tick lasts through
// later summaries because saveDoc carries it over by text.
void AppDatabase::setActionItemDone(const UUID& actionItemID, bool done) const {
  writer->write(
      [&](Connection& db) { db.execute("UPDATE action_items SET done = ? WHERE id = ?", {done, actionItemID}); });
}

// A meeting without a document is not stale, as there is nothing to renew.
bool AppDatabase::isSummaryStale(const UUID& meetingID) const {
  return writer->read([&](Connection& db) {
    Statement& doc =
        db.cachedStatement("SELECT source_generation_id FROM artifacts WHERE meeting_id = ? AND kind = 'doc' LIMIT 1");
    doc.bind({meetingID});
    if (!doc.step()) return false;
    auto source = doc.row().at<std::optional<std::string>>(0);
    // The source was copied out first, because a statement's row can no longer be read once it is
    // reset. The reset also leaves the cached statement ready for its next use.
    doc.reset();
    auto active = db.fetchOne<std::string>(
        "SELECT id FROM generations WHERE meeting_id = ? AND status = 'active' LIMIT 1", {meetingID});
    // Both sides are optional: two missing values are equal and mean fresh, while a document
    // without a source is stale as soon as an active generation exists.
    return source != active;
  });
}

}  // namespace vorn
