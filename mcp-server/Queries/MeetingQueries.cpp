#include "Queries/MeetingQueries.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_map>

#include "Database/MeetingRecord.hpp"
#include "Queries/MeetingOrder.hpp"
#include "Queries/QueryText.hpp"
#include "Queries/ServerRead.hpp"

namespace vorn {

namespace {

// The meetings of `pageQuery` (which selects their row ids as "r") with their figures.
// The page is cut on the row ids alone and the figures are computed for its rows only, so
// a page of 20 costs 20 evaluations, not one per meeting of the library. The speakers are
// reached through the active generation's index (generations(meeting_id, status), then
// utterances(generation_id, seq)), never through utterances.speaker_id, whose index only
// libraries that a current application opened have.
std::string selectWithFigures(const std::string& pageQuery) {
  return "WITH page AS MATERIALIZED (" + pageQuery +
         ")\n"
         "SELECT m.*,\n"
         "  (SELECT COUNT(DISTINCT u.speaker_id) FROM generations g\n"
         "     CROSS JOIN utterances u ON u.generation_id = g.id\n"
         "    WHERE g.meeting_id = m.id AND g.status = 'active' AND u.echo_of IS NULL AND u.deleted_at IS NULL\n"
         "  ) AS speaker_count,\n"
         "  (SELECT COUNT(*) FROM action_items ai\n"
         "    WHERE ai.meeting_id = m.id AND ai.done = 0\n"
         "  ) AS open_todos,\n"
         "  EXISTS (SELECT 1 FROM artifacts a\n"
         "           WHERE a.meeting_id = m.id AND a.kind = 'doc'\n"
         "  ) AS has_summary\n"
         "FROM page p JOIN meetings m ON m.rowid = p.r";
}

MCPMeetingRow meetingRow(const Row& row) {
  return MCPMeetingRow{MeetingRecord::fromRow(row).meeting(),
                       row.get<std::optional<std::int64_t>>("speaker_count").value_or(0),
                       row.get<std::optional<std::int64_t>>("open_todos").value_or(0),
                       row.get<std::optional<bool>>("has_summary").value_or(false)};
}

std::vector<UUID> resolveIDs(const AppDatabase& db, std::string_view table, std::string_view prefix) {
  std::string upper(prefix);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper.empty()) return {};
  std::string sql = "SELECT id FROM " + std::string(table) + " WHERE id LIKE ? ESCAPE '\\' ORDER BY id LIMIT 10";
  return serverRead(db, [&](Connection& connection) {
    std::vector<UUID> ids;
    for (const auto& text : connection.fetchAll<std::string>(sql, {QueryText::likePattern(upper) + "%"})) {
      if (auto id = UUID::parse(text)) ids.push_back(*id);
    }
    return ids;
  });
}

}  // namespace

MCPMeetingPage mcpMeetings(const AppDatabase& db, const MCPMeetingFilter& filter, std::int64_t limit,
                           std::int64_t offset) {
  QueryText::Filter where;
  const char* column = filter.dateField == MCPDateField::happened ? "m.started_at" : "m.created_at";
  if (filter.since) where.add(std::string(column) + " >= ?", {*filter.since});
  if (filter.until) where.add(std::string(column) + " <= ?", {*filter.until});
  if (filter.sources && !filter.sources->empty()) {
    std::string placeholders;
    StatementArguments arguments;
    for (MeetingSource source : *filter.sources) {
      placeholders += placeholders.empty() ? "?" : ", ?";
      arguments.emplace_back(std::string(rawValue(source)));
    }
    where.add("m.source IN (" + placeholders + ")", std::move(arguments));
  }
  if (filter.personID) {
    // The person's meetings are read once, through the voiceprint index. Written as a
    // correlated EXISTS, SQLite walks that same index (a person's thousands of speaker
    // rows) once per meeting of the library: seconds on a large one.
    where.add("m.id IN (SELECT s.meeting_id FROM speakers s WHERE s.voiceprint_id = ?)", {*filter.personID});
  }
  // The page is chosen in memory from one scan of the meetings that pass (their count is
  // the total), then its rows are read with their figures.
  static const std::string select =
      selectWithFigures("SELECT CAST(value AS INTEGER) AS r FROM json_each(?)") +
      "\nORDER BY m.created_at DESC, m.id DESC";
  return serverRead(db, [&](Connection& connection) {
    MCPMeetingPage result;
    const MeetingOrder order = MeetingOrder::read(connection, where);
    result.total = static_cast<std::int64_t>(order.size());
    // As SQLite reads LIMIT and OFFSET: a negative limit is none, a negative offset 0.
    const std::size_t from = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
    const std::size_t count = limit < 0 ? order.size() : static_cast<std::size_t>(limit);
    std::vector<std::string> rowids;
    for (std::uint32_t meeting : order.range(from, count)) rowids.push_back(std::to_string(order.rowid(meeting)));
    if (rowids.empty()) return result;
    result.rows.reserve(rowids.size());
    connection.cachedStatement(select).forEachRow({QueryText::jsonArray(rowids)},
                                                  [&](const Row& row) { result.rows.push_back(meetingRow(row)); });
    return result;
  });
}

std::vector<MCPMeetingRow> mcpMeetings(const AppDatabase& db, const std::vector<UUID>& ids) {
  if (ids.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(ids.size());
  for (const auto& id : ids) texts.push_back(id.uuidString());
  static const std::string select =
      selectWithFigures("SELECT rowid AS r FROM meetings WHERE id IN (SELECT value FROM json_each(?))");
  std::unordered_map<std::string, MCPMeetingRow> byID = serverRead(db, [&](Connection& connection) {
    std::unordered_map<std::string, MCPMeetingRow> found;
    connection.cachedStatement(select).forEachRow({QueryText::jsonArray(texts)}, [&](const Row& row) {
      MCPMeetingRow meeting = meetingRow(row);
      found.emplace(meeting.meeting.id.uuidString(), std::move(meeting));
    });
    return found;
  });
  std::vector<MCPMeetingRow> rows;
  for (const auto& text : texts) {
    if (auto it = byID.find(text); it != byID.end()) rows.push_back(it->second);
  }
  return rows;
}

std::vector<UUID> mcpResolveMeetingIDs(const AppDatabase& db, std::string_view prefix) {
  return resolveIDs(db, "meetings", prefix);
}

std::vector<UUID> mcpResolveActionItemIDs(const AppDatabase& db, std::string_view prefix) {
  return resolveIDs(db, "action_items", prefix);
}

}  // namespace vorn
