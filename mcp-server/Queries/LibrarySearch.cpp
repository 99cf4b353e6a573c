#include "Queries/LibrarySearch.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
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
    "SELECT s.rowid, r.kind, r.meeting_id FROM search_index s JOIN search_ref r ON r.fts_rowid = s.rowid\n"
    "WHERE search_index MATCH ?";

// The chosen meetings' matches, whole and with their rank. The row id bounds (the first
// and last match of those meetings) let the full-text engine start at the first and stop
// after the last: the newest meetings' rows sit together at the end of the index. Inside
// them the unary "+" keeps the meeting test out of the engine, which would otherwise
// evaluate the whole query again for each row id; as a plain filter it leaves one pass,
// and the rank is computed only for the rows that pass.
constexpr const char* kChosenHits =
    "SELECT s.rowid, s.rank, s.kind, s.meeting_id, s.ref_id, s.time_ms, s.text FROM search_index s\n"
    "WHERE search_index MATCH ?1 AND s.rowid >= ?3 AND s.rowid <= ?4 AND +s.rowid IN\n"
    "  (SELECT fts_rowid FROM search_ref WHERE meeting_id IN (SELECT value FROM json_each(?2)))";

SearchHit::Kind hitKind(std::string_view kind) {
  if (kind == "title") return SearchHit::Kind::title;
  if (kind == "summary") return SearchHit::Kind::summary;
  return SearchHit::Kind::transcript;
}

// The matched meetings while the matches are read: a slot per meeting, in first-match order.
struct MatchedMeetings {
  std::unordered_map<std::string, std::uint32_t, QueryText::StringHash, std::equal_to<>> slotOf;
  std::vector<std::string> ids;
  std::vector<std::array<std::int64_t, 3>> counts;
  std::vector<std::int64_t> first, last;  // row ids of the first and last match

  std::uint32_t slot(std::string_view id) {
    auto it = slotOf.find(id);
    if (it != slotOf.end()) return it->second;
    const auto slot = static_cast<std::uint32_t>(ids.size());
    slotOf.emplace(std::string(id), slot);
    ids.emplace_back(id);
    counts.push_back({});
    first.push_back(std::numeric_limits<std::int64_t>::max());
    last.push_back(std::numeric_limits<std::int64_t>::min());
    return slot;
  }
};

// The creation and start dates of the matched meetings, newest created first (ties:
// greater id first), as the stored texts sort. When the matches cover much of the
// library, one pass over the meetings beats looking each of them up.
std::vector<MCPSearchMeeting> datedMeetings(Connection& db, const MatchedMeetings& matched) {
  struct Dated {
    MCPSearchMeeting meeting;
    std::string createdText;
  };
  std::vector<Dated> dated;
  dated.reserve(matched.ids.size());
  auto take = [&](Statement& statement, const StatementArguments& arguments) {
    statement.forEachRow(arguments, [&](const Row& row) {
      auto it = matched.slotOf.find(QueryText::columnText(statement, 0));
      if (it == matched.slotOf.end()) return;
      dated.push_back(Dated{MCPSearchMeeting{matched.ids[it->second], row.at<Date>(1), row.at<Date>(2),
                                             matched.counts[it->second]},
                            std::string(QueryText::columnText(statement, 1))});
    });
  };
  const auto library = db.fetchOne<std::int64_t>("SELECT COUNT(*) FROM meetings").value_or(0);
  if (static_cast<std::int64_t>(matched.ids.size()) * 4 >= library) {
    take(db.cachedStatement("SELECT id, created_at, started_at FROM meetings"), {});
  } else {
    take(db.cachedStatement(
             "SELECT id, created_at, started_at FROM meetings WHERE id IN (SELECT value FROM json_each(?))"),
         {QueryText::jsonArray(matched.ids)});
  }
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    if (a.createdText != b.createdText) return a.createdText > b.createdText;
    return a.meeting.id > b.meeting.id;
  });
  std::vector<MCPSearchMeeting> meetings;
  meetings.reserve(dated.size());
  for (auto& d : dated) meetings.push_back(std::move(d.meeting));
  return meetings;
}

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
    MatchedMeetings matched;
    try {
      // Stepped in place: this runs for every match, hundreds of thousands for a common
      // word. A meeting's rows mostly follow one another, so the last meeting is tried first.
      Statement& statement = connection.cachedStatement(kMatches);
      statement.bind({*pattern});
      Statement::ResetGuard reset(statement);
      sqlite3_stmt* row = statement.handle();
      bool any = false;
      std::uint32_t last = 0;
      while (statement.step()) {
        if (sqlite3_column_type(row, 2) == SQLITE_NULL) continue;
        std::string_view meeting = QueryText::columnText(statement, 2);
        if (!any || matched.ids[last] != meeting) {
          last = matched.slot(meeting);
          any = true;
        }
        ++matched.counts[last][static_cast<std::size_t>(hitKind(QueryText::columnText(statement, 1)))];
        const std::int64_t rowid = sqlite3_column_int64(row, 0);
        matched.first[last] = std::min(matched.first[last], rowid);
        matched.last[last] = std::max(matched.last[last], rowid);
      }
    } catch (const DatabaseError& e) {
      // Only a query FTS5 cannot parse means "no match"; a busy database, a missing
      // tokenizer or a corrupt index is a failure the caller must see.
      if (e.resultCode() == SQLITE_ERROR && VornSearch::isMalformedPattern(*pattern)) return {};
      throw;
    }
    MCPSearchResults results;
    if (matched.ids.empty()) return results;
    results.meetings = datedMeetings(connection, matched);
    std::vector<std::size_t> chosen = choose(results.meetings);
    if (chosen.empty()) return results;
    std::vector<std::string> chosenIDs;
    std::unordered_map<std::string, std::vector<RankedHit>> hitsByMeeting;
    for (std::size_t index : chosen) {
      chosenIDs.push_back(results.meetings.at(index).id);
      hitsByMeeting.try_emplace(chosenIDs.back());
    }
    std::int64_t first = std::numeric_limits<std::int64_t>::max(), lastRow = std::numeric_limits<std::int64_t>::min();
    for (const auto& id : chosenIDs) {
      const std::uint32_t slot = matched.slotOf.at(id);
      first = std::min(first, matched.first[slot]);
      lastRow = std::max(lastRow, matched.last[slot]);
    }
    std::unordered_map<std::string, Meeting> shown;
    connection.cachedStatement("SELECT * FROM meetings WHERE id IN (SELECT value FROM json_each(?))")
        .forEachRow({QueryText::jsonArray(chosenIDs)}, [&](const Row& row) {
          MeetingRecord record = MeetingRecord::fromRow(row);
          shown.emplace(record.id, record.meeting());
        });
    connection.cachedStatement(kChosenHits)
        .forEachRow({*pattern, QueryText::jsonArray(chosenIDs), first, lastRow}, [&](const Row& row) {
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
