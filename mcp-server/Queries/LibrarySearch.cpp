#include "Queries/LibrarySearch.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "Database/DatabaseError.hpp"
#include "Database/MeetingRecord.hpp"
#include "Database/SearchHitTiming.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/VornSearch.hpp"
#include "Queries/QueryText.hpp"
#include "Queries/ServerRead.hpp"

namespace vorn {

namespace {

// Every match, without rank or text: the row ids come from the index alone, kind and
// meeting from the side table's primary key.
constexpr const char* kMatches =
    "SELECT r.kind, r.meeting_id FROM search_index s JOIN search_ref r ON r.fts_rowid = s.rowid\n"
    "WHERE search_index MATCH ?";

// The matches of the chosen meetings, whole and with their rank. The unary "+" keeps the
// row id test out of the full-text engine, which would otherwise evaluate the whole
// query again for each row id; as a plain filter it leaves one pass over the matches,
// and the rank is computed only for the rows that pass.
constexpr const char* kChosenHits =
    "SELECT s.rowid, s.rank, s.kind, s.meeting_id, s.ref_id, s.time_ms, s.text FROM search_index s\n"
    "WHERE search_index MATCH ?1 AND +s.rowid IN\n"
    "  (SELECT fts_rowid FROM search_ref WHERE meeting_id IN (SELECT value FROM json_each(?2)))";

SearchHit::Kind hitKind(std::string_view kind) {
  if (kind == "title") return SearchHit::Kind::title;
  if (kind == "summary") return SearchHit::Kind::summary;
  return SearchHit::Kind::transcript;
}

using CountsByMeeting =
    std::unordered_map<std::string, std::array<std::int64_t, 3>, QueryText::StringHash, std::equal_to<>>;

struct RankedHit {
  std::int64_t rowid;
  double rank;
  SearchHit::Kind kind;
  std::optional<std::string> refID;
  std::optional<std::int64_t> timeMs;
  std::string text;
};

// Utterance id → its words, for the utterances given. Rows without words, or whose words
// do not decode, are left out.
std::unordered_map<std::string, std::vector<Word>> wordLists(Connection& db, std::vector<std::string> ids) {
  std::unordered_map<std::string, std::vector<Word>> words;
  if (ids.empty()) return words;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  db.cachedStatement("SELECT id, words FROM utterances WHERE id IN (SELECT value FROM json_each(?))")
      .forEachRow({QueryText::jsonArray(ids)}, [&](const Row& row) {
        auto bytes = row.at<std::optional<Blob>>(1);
        if (!bytes) return;
        auto list = StoredWordList::words(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (list) words.emplace(row.at<std::string>(0), std::move(*list));
      });
  return words;
}

}  // namespace

MCPSearchResults mcpSearch(const AppDatabase& db, std::string_view query, const std::set<SearchHit::Kind>& kinds,
                           std::size_t hitsPerMeeting, const MCPSearchChooser& choose) {
  auto pattern = VornSearch::matchPattern(query);
  if (!pattern) return {};
  return serverRead(db, [&](Connection& connection) -> MCPSearchResults {
    CountsByMeeting counts;
    try {
      // Read in place: this runs for every match, hundreds of thousands for a common word.
      // A meeting's rows mostly follow one another, so the last meeting is tried first.
      Statement& matches = connection.cachedStatement(kMatches);
      CountsByMeeting::iterator last = counts.end();
      matches.forEachRow({*pattern}, [&](const Row&) {
        if (sqlite3_column_type(matches.handle(), 1) == SQLITE_NULL) return;
        std::string_view meeting = QueryText::columnText(matches, 1);
        if (last == counts.end() || last->first != meeting) {
          last = counts.find(meeting);
          if (last == counts.end()) last = counts.emplace(std::string(meeting), std::array<std::int64_t, 3>{}).first;
        }
        ++last->second[static_cast<std::size_t>(hitKind(QueryText::columnText(matches, 0)))];
      });
    } catch (const DatabaseError& e) {
      // Only a query FTS5 cannot parse means "no match"; a busy database, a missing
      // tokenizer or a corrupt index is a failure the caller must see.
      if (e.resultCode() == SQLITE_ERROR && VornSearch::isMalformedPattern(*pattern)) return {};
      throw;
    }
    MCPSearchResults results;
    if (counts.empty()) return results;
    std::vector<std::string> keys;
    keys.reserve(counts.size());
    for (const auto& [key, _] : counts) keys.push_back(key);
    // Only the dates of every matched meeting: the whole row is read for the shown ones.
    connection
        .cachedStatement(
            "SELECT id, created_at, started_at FROM meetings WHERE id IN (SELECT value FROM json_each(?))\n"
            "ORDER BY created_at DESC, id DESC")
        .forEachRow({QueryText::jsonArray(keys)}, [&](const Row& row) {
          auto id = row.at<std::string>(0);
          auto it = counts.find(id);
          if (it == counts.end()) return;
          results.meetings.push_back(
              MCPSearchMeeting{std::move(id), row.at<Date>(1), row.at<Date>(2), it->second});
        });
    std::vector<std::size_t> chosen = choose(results.meetings);
    if (chosen.empty()) return results;
    std::vector<std::string> chosenIDs;
    std::unordered_map<std::string, std::vector<RankedHit>> hitsByMeeting;
    for (std::size_t index : chosen) {
      chosenIDs.push_back(results.meetings.at(index).id);
      hitsByMeeting.try_emplace(chosenIDs.back());
    }
    std::unordered_map<std::string, Meeting> shown;
    connection.cachedStatement("SELECT * FROM meetings WHERE id IN (SELECT value FROM json_each(?))")
        .forEachRow({QueryText::jsonArray(chosenIDs)}, [&](const Row& row) {
          MeetingRecord record = MeetingRecord::fromRow(row);
          shown.emplace(record.id, record.meeting());
        });
    connection.cachedStatement(kChosenHits).forEachRow({*pattern, QueryText::jsonArray(chosenIDs)}, [&](const Row& row) {
      SearchHit::Kind kind = hitKind(row.at<std::optional<std::string>>(2).value_or(""));
      if (!kinds.count(kind)) return;
      auto meeting = hitsByMeeting.find(row.at<std::optional<std::string>>(3).value_or(""));
      if (meeting == hitsByMeeting.end()) return;
      meeting->second.push_back(RankedHit{row.at<std::int64_t>(0), row.at<std::optional<double>>(1).value_or(0), kind,
                                          row.at<std::optional<std::string>>(4), row.at<std::optional<std::int64_t>>(5),
                                          row.at<std::optional<std::string>>(6).value_or("")});
    });

    // Best first, as the index orders by rank; equal ranks in index order.
    std::vector<std::string> utterances;
    for (auto& [_, hits] : hitsByMeeting) {
      std::sort(hits.begin(), hits.end(), [](const RankedHit& a, const RankedHit& b) {
        return a.rank != b.rank ? a.rank < b.rank : a.rowid < b.rowid;
      });
      if (hits.size() > hitsPerMeeting) hits.resize(hitsPerMeeting);
      for (const auto& hit : hits) {
        if (hit.kind == SearchHit::Kind::transcript && hit.refID) utterances.push_back(*hit.refID);
      }
    }
    auto words = wordLists(connection, std::move(utterances));
    HitTimer timer(query);
    for (const auto& id : chosenIDs) {
      results.shownMeetings.push_back(shown.at(id));
      std::vector<SearchHit> hits;
      for (const RankedHit& hit : hitsByMeeting.at(id)) {
        SearchHit result(hit.kind, hit.timeMs, hit.text);
        if (hit.kind == SearchHit::Kind::transcript && hit.refID) {
          if (auto list = words.find(*hit.refID); list != words.end())
            if (auto start = timer.hitWordStartMs(result.text, list->second)) result.timeMs = start;
        }
        hits.push_back(std::move(result));
      }
      results.shownHits.push_back(std::move(hits));
    }
    return results;
  });
}

}  // namespace vorn
