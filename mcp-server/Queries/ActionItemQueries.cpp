#include "Queries/ActionItemQueries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
#include <unordered_map>

#include "Database/SummaryRecords.hpp"
#include "Queries/MeetingOrder.hpp"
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

struct Key {
  std::uint32_t meeting;  // its entry in the meeting order
  std::int64_t seq;
  std::int64_t rowid;
};

// Every item that passes, from one scan of the items joined in memory to the meetings
// that pass.
std::vector<Key> allItems(Connection& connection, const MeetingOrder& order, const QueryText::Filter& items) {
  std::vector<Key> keys;
  MeetingOrder::Finder meetingOf(order);
  Statement& scan = connection.cachedStatement("SELECT ai.rowid, ai.meeting_id, ai.seq FROM action_items ai " + items.text());
  scan.forEachRow(items.arguments(), [&](const Row&) {
    // Read in place: this runs for every item of the library.
    auto meeting = meetingOf(QueryText::columnText(scan, 1));
    if (!meeting) return;
    keys.push_back(Key{*meeting, sqlite3_column_int64(scan.handle(), 2), sqlite3_column_int64(scan.handle(), 0)});
  });
  return keys;
}

// At least the first `size` items in the list's order, read meeting by meeting from the
// newest down through the items' meeting index, until whole meetings hold `size` items
// or every one of the `total`: a page of the default list needs a few dozen meetings,
// not a scan of every item. None when a few hundred meetings do not fill the page (the
// items that pass sit in old meetings): the scan is cheaper then.
std::optional<std::vector<Key>> newestItems(Connection& connection, const MeetingOrder& order,
                                            const QueryText::Filter& items, std::size_t size, std::int64_t total) {
  QueryText::Filter ofOneMeeting = items;
  ofOneMeeting.add("ai.meeting_id = ?", {});
  Statement& statement =
      connection.cachedStatement("SELECT ai.rowid, ai.seq FROM action_items ai " + ofOneMeeting.text());
  StatementArguments arguments = items.arguments();
  arguments.emplace_back(std::string());
  const std::vector<std::uint32_t> newest = order.range(0, std::max<std::size_t>(4 * size, 64));
  std::vector<Key> keys;
  for (std::uint32_t meeting : newest) {
    if (keys.size() >= size || static_cast<std::int64_t>(keys.size()) == total) return keys;
    arguments.back() = std::string(order.id(meeting));
    statement.forEachRow(arguments, [&](const Row&) {
      keys.push_back(Key{meeting, sqlite3_column_int64(statement.handle(), 1), sqlite3_column_int64(statement.handle(), 0)});
    });
  }
  if (keys.size() >= size || static_cast<std::int64_t>(keys.size()) == total || newest.size() == order.size()) return keys;
  return std::nullopt;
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
    std::string pattern = "%";
    pattern += QueryText::likePattern(*filter.assignee);
    pattern += '%';
    items.add("ai.assignee LIKE ? ESCAPE '\\' COLLATE NOCASE", {std::move(pattern)});
  }
  QueryText::Filter meetings;
  const char* column = filter.dateField == MCPDateField::happened ? "m.started_at" : "m.created_at";
  if (filter.since) meetings.add(std::string(column) + " >= ?", {*filter.since});
  if (filter.until) meetings.add(std::string(column) + " <= ?", {*filter.until});

  return serverRead(db, [&](Connection& connection) {
    const MeetingOrder order = MeetingOrder::read(connection, meetings);
    MCPActionItemPage page;
    std::optional<std::vector<Key>> found;
    if (meetings.text().empty() && !filter.meetingID && order.inMemory()) {
      // Every item's meeting exists (foreign keys hold on every write), so with no
      // condition on the meeting the items alone are counted.
      page.total = connection.fetchOne<std::int64_t>("SELECT COUNT(*) FROM action_items ai " + items.text(),
                                                     items.arguments())
                       .value_or(0);
      found = newestItems(connection, order, items,
                          static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, page.total)), page.total);
    }
    if (!found) {
      found = allItems(connection, order, items);
      page.total = static_cast<std::int64_t>(found->size());
    }
    std::vector<Key>& keys = *found;
    const auto size = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(keys.size())));
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size), keys.end(),
                      [&](const Key& a, const Key& b) {
                        if (a.meeting != b.meeting) return order.before(a.meeting, b.meeting);
                        return std::tie(a.seq, a.rowid) < std::tie(b.seq, b.rowid);
                      });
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
