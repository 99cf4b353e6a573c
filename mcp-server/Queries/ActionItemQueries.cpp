#include "Queries/ActionItemQueries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <tuple>
#include <unordered_map>

#include "Database/SummaryRecords.hpp"
#include "Queries/QueryText.hpp"
#include "Queries/ServerRead.hpp"

namespace vorn {

namespace {

std::string displayTitle(const Row& row) {
  auto summaryTitle = row.get<std::optional<std::string>>("m_summary_title");
  bool custom = row.get<std::optional<bool>>("m_title_is_custom").value_or(false);
  if (!custom && summaryTitle && !summaryTitle->empty()) return *summaryTitle;
  return row.get<std::optional<std::string>>("m_title").value_or("");
}

}  // namespace

MCPActionItemPage mcpActionItems(const AppDatabase& db, const MCPActionItemFilter& filter, std::int64_t limit) {
  // The item conditions and the meeting conditions apart: every item's meeting exists
  // (the foreign key cascades), so the items are counted and ordered without joining
  // each of them to its meeting, and only the page's items are read whole.
  QueryText::Filter items;
  if (filter.status == MCPActionItemStatus::open) items.add("ai.done = 0", {});
  if (filter.status == MCPActionItemStatus::done) items.add("ai.done = 1", {});
  if (filter.meetingID) items.add("ai.meeting_id = ?", {*filter.meetingID});
  if (filter.assignee && !filter.assignee->empty()) {
    items.add("ai.assignee LIKE ? ESCAPE '\\' COLLATE NOCASE", {"%" + QueryText::likePattern(*filter.assignee) + "%"});
  }
  QueryText::Filter meetings;
  const char* column = filter.dateField == MCPDateField::happened ? "m.started_at" : "m.created_at";
  if (filter.since) meetings.add(std::string(column) + " >= ?", {*filter.since});
  if (filter.until) meetings.add(std::string(column) + " <= ?", {*filter.until});

  struct Key {
    std::size_t meeting;  // the meeting's place, newest created first
    std::int64_t seq;
    std::int64_t rowid;
    bool operator<(const Key& other) const {
      return std::tie(meeting, seq, rowid) < std::tie(other.meeting, other.seq, other.rowid);
    }
  };
  return serverRead(db, [&](Connection& connection) {
    std::unordered_map<std::string, std::size_t, QueryText::StringHash, std::equal_to<>> place;
    connection
        .cachedStatement("SELECT m.id FROM meetings m " + meetings.text() + "\nORDER BY m.created_at DESC, m.id DESC")
        .forEachRow(meetings.arguments(), [&](const Row& row) { place.emplace(row.at<std::string>(0), place.size()); });
    std::vector<Key> keys;
    Statement& scan = connection.cachedStatement("SELECT ai.rowid, ai.meeting_id, ai.seq FROM action_items ai " + items.text());
    scan.forEachRow(items.arguments(), [&](const Row&) {
      // Read in place: this runs for every item of the library.
      auto meeting = place.find(QueryText::columnText(scan, 1));
      if (meeting == place.end()) return;
      keys.push_back(Key{meeting->second, sqlite3_column_int64(scan.handle(), 2), sqlite3_column_int64(scan.handle(), 0)});
    });
    MCPActionItemPage page;
    page.total = static_cast<std::int64_t>(keys.size());
    std::size_t size = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, page.total));
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size), keys.end());
    keys.resize(size);
    if (keys.empty()) return page;

    std::vector<std::string> rowids;
    for (const Key& key : keys) rowids.push_back(std::to_string(key.rowid));
    std::unordered_map<std::int64_t, MCPActionItemRow> rows;
    Date now = Date::now();
    connection
        .cachedStatement(
            "SELECT ai.rowid AS item_rowid, ai.*, m.title AS m_title, m.summary_title AS m_summary_title,\n"
            "       m.title_is_custom AS m_title_is_custom,\n"
            "       m.created_at AS m_created_at, m.started_at AS m_started_at\n"
            "FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id\n"
            "WHERE ai.rowid IN (SELECT CAST(value AS INTEGER) FROM json_each(?))")
        .forEachRow({QueryText::jsonArray(rowids)}, [&](const Row& row) {
          ActionItemRecord record = ActionItemRecord::fromRow(row);
          rows.emplace(row.get<std::int64_t>("item_rowid"),
                       MCPActionItemRow{record.actionItem(), UUID::parse(record.meetingId).value_or(UUID::random()),
                                        displayTitle(row), row.get<std::optional<Date>>("m_created_at").value_or(now),
                                        row.get<std::optional<Date>>("m_started_at").value_or(now)});
        });
    for (const Key& key : keys) {
      if (auto it = rows.find(key.rowid); it != rows.end()) page.rows.push_back(std::move(it->second));
    }
    return page;
  });
}

}  // namespace vorn
