#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::MeetingExportTool {

namespace {

const char* const kDescription =
    "Render one meeting as a complete Markdown document \u2014 the same output the Vorn app's Export action "
    "produces. Includes the summary and action items, and optionally the full transcript.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Produce a document for the user to paste into a wiki, ticket, or chat\n"
    "- Hand over a shareable record of a meeting\n"
    "\n"
    "DO NOT USE FOR reading a meeting yourself -> meeting_get is cheaper and structured\n"
    "\n"
    "Including the transcript can produce a very large document, so it is off by default.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_id", JSONValue::object({{"type", "string"},
                                            {"description", "A short meeting ID from meetings_list or meetings_search."}})},
          {"include_transcript",
           Schema::boolean("Append the full verbatim transcript. Can make the document very large.", false)},
          {"include_timestamps",
           Schema::boolean("Prefix transcript lines with their time offset. Only affects the transcript section.", true)},
      },
      {"meeting_id"});
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"meeting_export", "Export meeting as Markdown", kDescription, inputSchema(),
                 unavailableRun("meeting_export", std::move(context))};
}

}  // namespace vorn::MeetingExportTool
