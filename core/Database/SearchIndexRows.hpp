#pragma once
// The rows of the full-text index: every searchable text of a meeting is one row of the
// FTS5 table `search_index` plus one row of `search_ref` with the same rowid, kind,
// meeting and referenced row. Kinds: "title" (ref = the meeting), "transcript" (ref = the
// utterance, time = its start), "summary" (ref = the doc or board artifact, or the action
// item, time = the item's evidence start). Empty texts are never indexed.
//
// Every operation takes the caller's open write connection, runs inside the caller's
// transaction (never one of its own) and throws the first SQL error, so that indexed data
// and its search rows change together or not at all. Ids are upper-case UUID texts.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Database/Connection.hpp"
#include "Database/SummaryRecords.hpp"
#include "Database/TranscriptRecords.hpp"
#include "Models/Board/SummaryBoard.hpp"
#include "Models/SummaryDoc.hpp"

namespace vorn {

struct SearchIndexRows {
  // Writes one row pair.
  static void insertRow(Connection& db, const std::string& text, const std::string& kind,
                        const std::string& meetingID, const std::string& refID, std::optional<std::int64_t> timeMs);

  // Removes the rows of one referenced row and kind (an utterance's "transcript" row, the
  // "summary" rows of one artifact or action item).
  static void deleteSearchRowsByRefID(Connection& db, const std::string& refID, const std::string& kind);
  // Removes a meeting's rows of one kind, or all its rows when `kind` is none. Deleting
  // "summary" removes document, board and action-item rows alike.
  static void deleteSearchRowsByMeetingID(Connection& db, const std::string& meetingID,
                                          const std::optional<std::string>& kind);

  // The document's texts in index order, empty ones dropped: headline, overview,
  // takeaways, each topic's title, group titles and points ("label:text" when labelled),
  // decisions, open questions, glossary terms as "term:definition".
  static std::vector<std::string> docSearchTexts(const SummaryDoc& doc);
  static void insertDocSearchRows(Connection& db, const std::string& meetingID, const std::string& artifactID,
                                  const SummaryDoc& doc);
  static void insertBoardSearchRows(Connection& db, const std::string& meetingID, const std::string& artifactID,
                                    const SummaryBoard& board);
  // One row per item: the localized "Action item: %@" with its text, then " @" and the
  // assignee when it has one (even an empty one).
  static void insertActionItemSearchRows(Connection& db, const std::string& meetingID,
                                         const std::vector<ActionItemRecord>& items);

  // Deletes and rewrites every row of one meeting from what is stored: its title, the
  // current texts of its active generation's content utterances, its decodable doc and
  // board artifacts (undecodable ones skipped silently) and its action items. A meeting
  // without a row ends up with no search rows.
  static void rebuildSearchIndex(Connection& db, const std::string& meetingID);

  // Utterance id → its latest user revision in the generation (latest created_at; of
  // equal times, the one inserted last). The current text of an utterance is that
  // revision's display text, else its raw text.
  static std::unordered_map<std::string, ContentRevisionRecord> latestUserRevisions(Connection& db,
                                                                                    const std::string& generationID);
};

}  // namespace vorn
