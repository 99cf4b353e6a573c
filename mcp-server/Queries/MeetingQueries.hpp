#pragma once
// The server's reads over meetings: the filtered page with its total, the lookup by
// identifier and the resolution of an identifier prefix. Each is one read transaction on
// the library (so a count and its page see the same snapshot); none writes. Database
// errors (busy, damaged file) and row decoding errors are thrown unchanged.
//
// Every row carries three list figures, computed only for the rows returned: people who
// spoke in the active transcript, open action items, and whether a summary is stored.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPDateField.hpp"
#include "Infra/UUID.hpp"
#include "Models/Meeting.hpp"

namespace vorn {

struct MCPMeetingRow {
  Meeting meeting;
  // Distinct speakers with a content utterance (not an echo, not deleted) in the active
  // generation; 0 without one.
  std::int64_t speakerCount = 0;
  std::int64_t openActionItemCount = 0;
  bool hasSummary = false;  // a "doc" artifact is stored
  friend bool operator==(const MCPMeetingRow&, const MCPMeetingRow&) = default;
};

struct MCPMeetingPage {
  std::vector<MCPMeetingRow> rows;  // newest created first (ties: greater id first)
  std::int64_t total = 0;           // meetings that pass the filters, regardless of the page
};

struct MCPMeetingFilter {
  std::optional<Date> since;  // inclusive, on the date field's column
  std::optional<Date> until;  // inclusive
  MCPDateField dateField = MCPDateField::added;
  std::optional<std::vector<MeetingSource>> sources;  // empty or absent: every source
  std::optional<UUID> personID;  // a voiceprint linked to any speaker row of the meeting
};

// One page of the meetings that pass `filter`; `limit` and `offset` are used unchanged.
MCPMeetingPage mcpMeetings(const AppDatabase& db, const MCPMeetingFilter& filter, std::int64_t limit,
                           std::int64_t offset);
// The rows of the stored meetings among `ids`, in the order of `ids` (an id listed twice
// gives its row twice; unknown ids are skipped). No read for an empty list. Any number of
// ids costs one statement with one bound argument.
std::vector<MCPMeetingRow> mcpMeetings(const AppDatabase& db, const std::vector<UUID>& ids);
// At most 10 meeting ids that begin with `prefix` (upper-cased, matched literally), in
// ascending order; none for an empty prefix, without a read.
std::vector<UUID> mcpResolveMeetingIDs(const AppDatabase& db, std::string_view prefix);
// The same over action item ids.
std::vector<UUID> mcpResolveActionItemIDs(const AppDatabase& db, std::string_view prefix);

}  // namespace vorn
