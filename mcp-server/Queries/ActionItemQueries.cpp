#include "Queries/ActionItemQueries.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>
#include <tuple>
#include <utility>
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


// The digits of a creation time stored in the library's own form, "yyyy-MM-dd
// HH:mm:ss.SSS", as one number: such texts sort as their numbers do.
std::optional<std::int64_t> storedDateDigits(std::string_view text) {
  if (text.size() != 23) return std::nullopt;
  std::int64_t digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : i == 19 ? '.' : 0;
    if (separator != 0) {
      if (c != separator) return std::nullopt;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    } else {
      digits = digits * 10 + (c - '0');
    }
  }
  return digits;
}

// The meetings that pass the filter, keyed for the list's order (newest created first,
// greater id first among equals) without sorting them all: only the items of the page
// are ever put in order. A creation time in any other form (a damaged or foreign
// library) leaves the order to SQLite's ORDER BY, whose mixed-type order that is.
struct MeetingOrder {
  std::string idText;                               // every id, one after the other
  std::vector<std::string_view> ids;                // into idText
  std::unordered_map<std::string_view, std::uint32_t, QueryText::StringHash, std::equal_to<>> index;
  std::vector<std::int64_t> created;                // larger is newer; equal only for equal times

  bool before(std::uint32_t a, std::uint32_t b) const {
    if (created[a] != created[b]) return created[a] > created[b];
    return ids[a] > ids[b];
  }
  // Indexes the ids once they are all in place (idText no longer moves).
  void indexIDs(const std::vector<std::pair<std::size_t, std::size_t>>& spans) {
    ids.reserve(spans.size());
    index.reserve(spans.size());
    for (const auto& [at, length] : spans) {
      ids.emplace_back(idText.data() + at, length);
      index.emplace(ids.back(), static_cast<std::uint32_t>(ids.size() - 1));
    }
  }
};

MeetingOrder meetingOrder(Connection& connection, const QueryText::Filter& filter) {
  MeetingOrder order;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  bool stored = true;
  Statement& scan = connection.cachedStatement("SELECT m.id, m.created_at FROM meetings m " + filter.text());
  scan.forEachRow(filter.arguments(), [&](const Row&) {
    auto digits = storedDateDigits(QueryText::columnText(scan, 1));
    if (!digits || sqlite3_column_type(scan.handle(), 0) != SQLITE_TEXT) stored = false;
    std::string_view id = QueryText::columnText(scan, 0);
    spans.emplace_back(order.idText.size(), id.size());
    order.idText += id;
    order.created.push_back(digits.value_or(0));
  });
  if (stored) {
    order.indexIDs(spans);
    return order;
  }

  MeetingOrder sorted;
  spans.clear();
  connection
      .cachedStatement("SELECT m.id FROM meetings m " + filter.text() + "\nORDER BY m.created_at DESC, m.id DESC")
      .forEachRow(filter.arguments(), [&](const Row& row) {
        const auto id = row.at<std::string>(0);
        spans.emplace_back(sorted.idText.size(), id.size());
        sorted.idText += id;
        sorted.created.push_back(-static_cast<std::int64_t>(sorted.created.size()));
      });
  sorted.indexIDs(spans);
  return sorted;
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

  struct Key {
    std::uint32_t meeting;  // its entry in the meeting order
    std::int64_t seq;
    std::int64_t rowid;
  };
  return serverRead(db, [&](Connection& connection) {
    const MeetingOrder order = meetingOrder(connection, meetings);
    std::vector<Key> keys;
    Statement& scan = connection.cachedStatement("SELECT ai.rowid, ai.meeting_id, ai.seq FROM action_items ai " + items.text());
    scan.forEachRow(items.arguments(), [&](const Row&) {
      // Read in place: this runs for every item of the library.
      auto meeting = order.index.find(QueryText::columnText(scan, 1));
      if (meeting == order.index.end()) return;
      keys.push_back(Key{meeting->second, sqlite3_column_int64(scan.handle(), 2), sqlite3_column_int64(scan.handle(), 0)});
    });
    MCPActionItemPage page;
    page.total = static_cast<std::int64_t>(keys.size());
    std::size_t size = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, page.total));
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
