#pragma once
// The factories of the seven tools, one per MCPToolID. Each takes the context provider
// and returns the tool's definition; buildTools() makes all seven in catalog order.

#include <vector>

#include "Database/SearchHit.hpp"
#include "Infra/MCP/MCPToolID.hpp"
#include "Protocol/MCPTool.hpp"
#include "Tools/ContextProvider.hpp"
#include "Tools/ToolContext.hpp"

namespace vorn {

namespace MeetingsListTool { MCPTool make(ContextProvider context); }
namespace MeetingsSearchTool {
MCPTool make(ContextProvider context);
// One snippet line: where the hit is, then its text on one line, cut after 160
// characters.
std::string snippet(const SearchHit& hit);
}  // namespace MeetingsSearchTool
namespace MeetingGetTool { MCPTool make(ContextProvider context); }
namespace MeetingExportTool { MCPTool make(ContextProvider context); }
namespace PeopleListTool { MCPTool make(ContextProvider context); }
namespace TranscriptGetTool { MCPTool make(ContextProvider context); }
namespace ActionItemsListTool { MCPTool make(ContextProvider context); }

// The factory of a tool id.
MCPTool makeTool(MCPToolID id, ContextProvider context);
// One tool per MCPToolID, in the order of MCPToolIDs::allCases.
std::vector<MCPTool> buildTools(const ContextProvider& context);

// A tool's run function: asks the provider for the context first (so a blocked server
// answers with its reason before any argument is read), then runs `body` inside one read
// snapshot of the library, which every read of the call joins and which ends with the
// call, whether it returns or throws.
using ToolBody = std::string (*)(const ToolContext&, const JSONValue&);
std::function<std::string(const JSONValue&)> contextRun(ContextProvider context, ToolBody body);

}  // namespace vorn
