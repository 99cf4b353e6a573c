#pragma once
// The catalog of the server's seven tools. The order of `allCases` is the order in which
// the server builds and lists them; the desktop application shows the same names.

#include <array>
#include <optional>
#include <string_view>

namespace vorn {

enum class MCPToolID {
  meetingsList,
  meetingsSearch,
  meetingGet,
  meetingExport,
  peopleList,
  transcriptGet,
  actionItemsList,
};

namespace MCPToolIDs {

inline constexpr std::array<MCPToolID, 7> allCases = {
    MCPToolID::meetingsList, MCPToolID::meetingsSearch, MCPToolID::meetingGet,      MCPToolID::meetingExport,
    MCPToolID::peopleList,   MCPToolID::transcriptGet,  MCPToolID::actionItemsList,
};

// The tool's name on the wire, e.g. "meetings_list".
std::string_view rawValue(MCPToolID id);
// The case whose name equals `name` exactly (letter case included); none otherwise.
std::optional<MCPToolID> fromRawValue(std::string_view name);

}  // namespace MCPToolIDs

}  // namespace vorn
