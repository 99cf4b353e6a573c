#pragma once
// The server's full-text search: the matches, hit order and hit times of
// AppDatabase::search, computed so that a common word stays cheap. A word in a third of a
// library's lines matches hundreds of thousands of rows, of which a tool shows a few
// hundred; so only the shown meetings' hits are ranked, read whole and timed to the word
// (ranking every match and decoding every word list cost seconds).
//
// One read transaction; database errors are thrown unchanged.

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Database/SearchHit.hpp"
#include "Models/Meeting.hpp"

namespace vorn {

// A matched meeting, as much of it as choosing needs.
struct MCPSearchMeeting {
  std::string id;  // the stored (upper-case) text
  Date createdAt;
  Date startedAt;
  std::array<std::int64_t, 3> hitCounts{};  // by SearchHit::Kind: transcript, summary, title
};

struct MCPSearchResults {
  // The meetings with at least one match, newest created first (ties: greater id first).
  std::vector<MCPSearchMeeting> meetings;
  // For each meeting the chooser picked, in its order: the meeting, and its first hits of
  // the wanted kinds in relevance order (best first), a transcript hit timed to the word
  // in which the query first occurs when its utterance's words place it.
  std::vector<Meeting> shownMeetings;
  std::vector<std::vector<SearchHit>> shownHits;
};

// Picks, from the matched meetings, the indexes of those whose hits are shown.
using MCPSearchChooser = std::function<std::vector<std::size_t>(const std::vector<MCPSearchMeeting>&)>;

// Searches `query` as AppDatabase::search does (every word, the last as a prefix). A
// query without words, or one the full-text engine cannot parse, matches nothing; every
// other failure throws. `hitsPerMeeting` bounds the hits read for each chosen meeting.
MCPSearchResults mcpSearch(const AppDatabase& db, std::string_view query, const std::set<SearchHit::Kind>& kinds,
                           std::size_t hitsPerMeeting, const MCPSearchChooser& choose);

}  // namespace vorn
