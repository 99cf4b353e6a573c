#include "Queries/MeetingOrder.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <numeric>
#include <optional>

namespace vorn {

namespace {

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

}  // namespace

MeetingOrder MeetingOrder::read(Connection& connection, const QueryText::Filter& filter) {
  MeetingOrder order;
  bool stored = true;
  Statement& scan = connection.cachedStatement("SELECT m.rowid, m.id, m.created_at FROM meetings m " + filter.text());
  scan.forEachRow(filter.arguments(), [&](const Row&) {
    // Read in place: this runs for every meeting of the library.
    sqlite3_stmt* row = scan.handle();
    auto digits = storedDateDigits(QueryText::columnText(scan, 2));
    if (!digits || sqlite3_column_type(row, 1) != SQLITE_TEXT) stored = false;
    if (!stored) return;
    if (order.ids_.add(QueryText::columnText(scan, 1)) != order.rowids_.size()) stored = false;
    order.rowids_.push_back(sqlite3_column_int64(row, 0));
    order.created_.push_back(*digits);
  });
  if (stored) return order;

  // A creation time in any other form (a damaged or foreign library) or an id that is not
  // text: the order is SQLite's, whose mixed-type order that is, and the position stands
  // in for the time.
  MeetingOrder sorted;
  sorted.inMemory_ = false;
  Statement& ordered = connection.cachedStatement("SELECT m.rowid, m.id FROM meetings m " + filter.text() +
                                                  "\nORDER BY m.created_at DESC, m.id DESC");
  ordered.forEachRow(filter.arguments(), [&](const Row&) {
    const auto meeting = static_cast<std::uint32_t>(sorted.rowids_.size());
    if (sorted.ids_.add(QueryText::columnText(ordered, 1)) == sorted.rowOfText_.size()) {
      sorted.rowOfText_.push_back(meeting);
    }
    sorted.rowids_.push_back(sqlite3_column_int64(ordered.handle(), 0));
    sorted.created_.push_back(-static_cast<std::int64_t>(sorted.created_.size()));
  });
  return sorted;
}

std::vector<std::uint32_t> MeetingOrder::range(std::size_t from, std::size_t count) const {
  if (from >= size()) return {};
  count = std::min(count, size() - from);
  std::vector<std::uint32_t> meetings(size());
  std::iota(meetings.begin(), meetings.end(), 0u);
  auto comes = [this](std::uint32_t a, std::uint32_t b) { return before(a, b); };
  const auto first = meetings.begin() + static_cast<std::ptrdiff_t>(from);
  if (from > 0) std::nth_element(meetings.begin(), first, meetings.end(), comes);
  std::partial_sort(first, first + static_cast<std::ptrdiff_t>(count), meetings.end(), comes);
  return std::vector<std::uint32_t>(first, first + static_cast<std::ptrdiff_t>(count));
}

}  // namespace vorn
