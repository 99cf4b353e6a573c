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
  return [context = std::move(context), body](const JSONValue& arguments) {
    const ToolContext& ctx = context();
    // One snapshot per call: every read of the call sees the library as one commit left
    // it, so an answer never mixes two saves of the application, nor shows a meeting that
    // a deletion took away between two of its reads.
    return ctx.db.writer->snapshot([&](Connection&) { return body(ctx, arguments); });
  };
}

}  // namespace vorn
