#include "Tools/ToolFactories.hpp"

namespace vorn {

MCPTool makeTool(MCPToolID id, ContextProvider context) {
  switch (id) {
    case MCPToolID::meetingsList: return MeetingsListTool::make(std::move(context));
    case MCPToolID::meetingsSearch: return MeetingsSearchTool::make(std::move(context));
    case MCPToolID::meetingGet: return MeetingGetTool::make(std::move(context));
    case MCPToolID::meetingExport: return MeetingExportTool::make(std::move(context));
    case MCPToolID::peopleList: return PeopleListTool::make(std::move(context));
    case MCPToolID::transcriptGet: return TranscriptGetTool::make(std::move(context));
    case MCPToolID::actionItemsList: return ActionItemsListTool::make(std::move(context));
  }
  return {};
}

std::vector<MCPTool> buildTools(const ContextProvider& context) {
  std::vector<MCPTool> tools;
  for (MCPToolID id : MCPToolIDs::allCases) tools.push_back(makeTool(id, context));
  return tools;
}

std::function<std::string(const JSONValue&)> contextRun(ContextProvider context, ToolBody body) {
  return [context = std::move(context), body](const JSONValue& arguments) { return body(context(), arguments); };
}

}  // namespace vorn
