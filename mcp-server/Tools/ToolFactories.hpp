#pragma once
// The factories of the seven tools, one per MCPToolID. Each takes the context provider
// and returns the tool's definition; buildTools() makes all seven in catalog order.

#include <vector>

#include "Infra/MCPToolID.hpp"
#include "Protocol/MCPTool.hpp"
#include "Tools/ContextProvider.hpp"

namespace vorn {

namespace MeetingsListTool { MCPTool make(ContextProvider context); }
namespace MeetingsSearchTool { MCPTool make(ContextProvider context); }
namespace MeetingGetTool { MCPTool make(ContextProvider context); }
namespace MeetingExportTool { MCPTool make(ContextProvider context); }
namespace PeopleListTool { MCPTool make(ContextProvider context); }
namespace TranscriptGetTool { MCPTool make(ContextProvider context); }
namespace ActionItemsListTool { MCPTool make(ContextProvider context); }

// The factory of a tool id.
MCPTool makeTool(MCPToolID id, ContextProvider context);
// One tool per MCPToolID, in the order of MCPToolIDs::allCases.
std::vector<MCPTool> buildTools(const ContextProvider& context);

// The run of a tool whose queries this build does not carry yet: asks for the context
// (so a blocked server answers with its reason), then reports the tool as unavailable.
std::function<std::string(const JSONValue&)> unavailableRun(std::string name, ContextProvider context);

}  // namespace vorn
