// Full-text search over the library's search rows, grouped per meeting.

#include <sqlite3.h>

#include <algorithm>
#include <unordered_map>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/MeetingRecord.hpp"
#include "Database/SearchHitTiming.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/VornSearch.hpp"
#include "Infra/JSON/JsonWriter.hpp"

namespace vorn {

namespace {

// Full-text hits come out of the search index best first, get a more exact time where the hit is
// in an utterance with timed words, and are then gathered under their meetings. Control passes
// from the match query to the word lookup, then to the timer, and last to the meetings table, all
// inside one read. Two orders meet in the result: meetings run from newest to oldest, while the
// hits within a meeting keep the rank order in which the index returned them.
constexpr const char* kMatch =
    "SELECT kind, meeting_id, ref_id, time_ms, text\n"
    "FROM search_index WHERE search_index MATCH ? ORDER BY rank";

struct MatchedRow {
  std::optional<std::string> kind, meetingID, refID, text;
  std::optional<std::int64_t> timeMs;
};

// A list of texts as one JSON array argument, for "IN (SELECT value FROM json_each(?))":
// one statement however many ids there are.
std::string jsonArray(const std::vector<std::string>& texts) {
  // An empty list becomes [], for which json_each yields no rows, so the IN test matches nothing.
  JsonWriter writer;
  writer.beginArray();
  for (const auto& t : texts) writer.writeString(t);
  writer.endArray();
  return std::move(writer).take();
}

// A null or unknown kind counts as a transcript hit, so such a row also takes part in the word
// lookup if it has a ref_id.
SearchHit::Kind hitKind(const std::optional<std::string>& kind) {
  if (kind == "title") return SearchHit::Kind::title;
  if (kind == "summary") return SearchHit::Kind::summary;
  return SearchHit::Kind::transcript;
}

// Utterance id → its timed words, for the utterances given (duplicates allowed). Rows
// without words, or whose words do not decode, are left out.
std::unordered_map<std::string, std::vector<Word>> words(Connection& db, std::vector<std::string> utteranceIDs) {
  std::unordered_map<std::string, std::vector<Word>> result;
  if (utteranceIDs.empty()) return result;
  // unique removes only neighbouring duplicates, hence the sort: b, a, b becomes a, b, b and then
  // a, b.
  std::sort(utteranceIDs.begin(), utteranceIDs.end());
  utteranceIDs.erase(std::unique(utteranceIDs.begin(), utteranceIDs.end()), utteranceIDs.end());
  db.cachedStatement("SELECT id, words FROM utterances WHERE id IN (SELECT value FROM json_each(?))")
      .forEachRow({jsonArray(utteranceIDs)}, [&](const Row& row) {
        auto bytes = row.at<std::optional<Blob>>(1);
        if (!bytes) return;
        // The view borrows the blob's bytes, so `bytes` must stay alive until the decoding is
        // done.
        auto list = StoredWordList::words(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (list) result.emplace(row.at<std::string>(0), std::move(*list));
      });
  return result;
}

}  // namespace

std::vector<MeetingSearchResult> AppDatabase::search(std::string_view query) const {
  // A query that yields no pattern ends here, before the database is touched.
  auto pattern = VornSearch::matchPattern(query);
  if (!pattern) return {};
  return writer->read([&](Connection& db) -> std::vector<MeetingSearchResult> {
    std::vector<MatchedRow> rows;
    try {
      db.cachedStatement(kMatch).forEachRow({*pattern}, [&](const Row& row) {
        // The column numbers follow the SELECT in kMatch, but the struct declares its text fields
        // before timeMs, so column 4 is read ahead of column 3. Changing either order means
        // changing this line.
        rows.push_back({row.at<std::optional<std::string>>(0), row.at<std::optional<std::string>>(1),
                        row.at<std::optional<std::string>>(2), row.at<std::optional<std::string>>(4),
                        row.at<std::optional<std::int64_t>>(3)});
      });
    } catch (const DatabaseError& e) {
      // Only a query FTS5 cannot parse means "no match"; a busy database, a missing
      // tokenizer or a corrupt index is a failure the caller must see.
      if (e.resultCode() == SQLITE_ERROR && VornSearch::isMalformedPattern(*pattern)) return {};
      throw;
    }

    // The references are collected first so that one statement fetches the words for every hit,
    // instead of one query per hit.
    std::vector<std::string> transcriptRefs;
    for (const auto& r : rows)
      if (hitKind(r.kind) == SearchHit::Kind::transcript && r.refID) transcriptRefs.push_back(*r.refID);
    auto wordLists = words(db, std::move(transcriptRefs));

    HitTimer timer(query);
    std::unordered_map<std::string, std::vector<SearchHit>> hitsByMeeting;
    std::vector<std::string> meetingKeys;
    for (auto& r : rows) {
      // The hit starts with the time stored in the index row. It is replaced below only if the
      // utterance has decoded words and the timer finds a start among them.
      SearchHit hit(hitKind(r.kind), r.timeMs, r.text.value_or(""));
      if (hit.kind == SearchHit::Kind::transcript && r.refID) {
        if (auto list = wordLists.find(*r.refID); list != wordLists.end())
          if (auto start = timer.hitWordStartMs(hit.text, list->second)) hit.timeMs = start;
      }
      std::string key = r.meetingID.value_or("");
      // try_emplace reports whether the key is new, so five hits in one meeting give one entry in
      // meetingKeys and five in its list.
      auto [it, inserted] = hitsByMeeting.try_emplace(key);
      if (inserted) meetingKeys.push_back(key);
      it->second.push_back(std::move(hit));
    }
    if (meetingKeys.empty()) return {};

    std::vector<MeetingSearchResult> results;
    // The meetings table decides what is returned: hits whose meeting has no row there are
    // dropped.
    db.cachedStatement(
          "SELECT * FROM meetings WHERE id IN (SELECT value FROM json_each(?)) ORDER BY created_at DESC, id DESC")
        .forEachRow({jsonArray(meetingKeys)}, [&](const Row& row) {
          MeetingRecord record = MeetingRecord::fromRow(row);
          Meeting meeting = record.meeting();
          auto hits = hitsByMeeting.find(record.id);
          if (hits == hitsByMeeting.end()) return;
          results.push_back(MeetingSearchResult{meeting.id, meeting.displayTitle(), meeting.source, meeting.startedAt,
                                                std::move(hits->second)});
        });
    return results;
  });
}

}  // namespace vorn
