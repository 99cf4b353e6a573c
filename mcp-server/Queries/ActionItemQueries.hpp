#pragma once
// The server's read of action items across the library, each with the meeting it came
// from. One read transaction (the count and the list see one snapshot); never writes;
// database and row decoding errors are thrown unchanged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Infra/MCP/MCPDateField.hpp"
#include "Models/SummaryDoc.hpp"

namespace vorn {

// Which items to list; raw values are the case names.
enum class MCPActionItemStatus { open, done, all };

template <>
struct RawValues<MCPActionItemStatus> {
  static constexpr std::array<std::string_view, 3> texts{"open", "done", "all"};
};

struct MCPActionItemRow {
  ActionItem item;
  UUID meetingID;            // a new random id when the stored one does not parse
  std::string meetingTitle;  // the meeting's display title
  Date meetingCreatedAt;
  Date meetingStartedAt;
  friend bool operator==(const MCPActionItemRow&, const MCPActionItemRow&) = default;
};

struct MCPActionItemFilter {
  MCPActionItemStatus status = MCPActionItemStatus::open;
  std::optional<UUID> meetingID;
  std::optional<Date> since;  // inclusive, on the item's meeting
  std::optional<Date> until;
  MCPDateField dateField = MCPDateField::added;
  // A case-insensitive (ASCII letters), literal substring of the stored assignee; empty
  // or absent filters nothing, and an item without an assignee never matches.
  std::optional<std::string> assignee;
};

struct MCPActionItemPage {
  // At most `limit` items, meeting by meeting (newest created first, ties: greater id
  // first), within a meeting in stored order.
  std::vector<MCPActionItemRow> rows;
  std::int64_t total = 0;  // items that pass the filters
};

MCPActionItemPage mcpActionItems(const AppDatabase& db, const MCPActionItemFilter& filter, std::int64_t limit);

}  // namespace vorn
