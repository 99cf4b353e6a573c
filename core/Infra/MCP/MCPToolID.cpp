/*
 * Keeps the tools' wire names in one place, the switch of rawValue; fromRawValue searches it case
 * by case, so both directions agree.
 */
#include "Infra/MCP/MCPToolID.hpp"

namespace vorn::MCPToolIDs {

std::string_view rawValue(MCPToolID id) {
  switch (id) {
    case MCPToolID::meetingsList: return "meetings_list";
    case MCPToolID::meetingsSearch: return "meetings_search";
    case MCPToolID::meetingGet: return "meeting_get";
    case MCPToolID::meetingExport: return "meeting_export";
    case MCPToolID::peopleList: return "people_list";
    case MCPToolID::transcriptGet: return "transcript_get";
    case MCPToolID::actionItemsList: return "action_items_list";
  }
  // Reached only by a value outside the enumeration, such as a cast integer; its name is empty.
  return {};
}

std::optional<MCPToolID> fromRawValue(std::string_view name) {
  for (MCPToolID id : allCases) {
    if (rawValue(id) == name) return id;
  }
  return std::nullopt;
}

}  // namespace vorn::MCPToolIDs
