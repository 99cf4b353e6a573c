#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::ActionItemsListTool {

namespace {

const char* const kDescription =
    "List action items (todos) extracted from meetings \u2014 across the whole library or scoped to one meeting. "
    "Each item carries the meeting it came from and the exact moment it was spoken.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"what do I need to do\", \"what are my open todos\", \"what did I commit to\"\n"
    "- Collect follow-ups after a specific meeting or over a time range\n"
    "- Find who owns what across several meetings\n"
    "\n"
    "DO NOT USE FOR decisions that were made -> decisions live in the summary, use meeting_get\n"
    "DO NOT USE FOR open questions left unresolved -> also meeting_get\n"
    "\n"
    "The `due` field is free-form text exactly as it was spoken (\"\u5468\u672b\", \"next sprint\", "
    "\"\u4e0b\u5468\u4e09\"). It is NOT a parsed date: you cannot filter or sort by it, and you should quote it "
    "as-is rather than converting it to a calendar date.\n"
    "Most items have no assignee \u2014 Vorn only fills it in when someone was explicitly named.\n"
    "This server is read-only: items cannot be marked done from here. Tell the user to tick them off in the Vorn "
    "app.";

JSONValue text(const char* description) { return JSONValue::object({{"type", "string"}, {"description", description}}); }

JSONValue inputSchema() {
  return Schema::object({
      {"status", Schema::string("\"open\" = not yet ticked off in the Vorn app; this is what \"what do I need to do\" "
                                "means and is the default. \"done\" = already completed. \"all\" = both.",
                                std::vector<std::string>{"open", "done", "all"}, std::string("open"))},
      {"meeting_id", text("Scope to one meeting. Omit to search the whole library. Any unique ID prefix of 6+ "
                          "characters.")},
      {"since", text("Only items from meetings at or after this point. Relative (\"7d\", \"1w\", \"-P7D\") or "
                     "absolute (\"2026-07-01\").")},
      {"until", text("Only items from meetings at or before this point. Same forms as `since`.")},
      {"date_field", Schema::string("Which meeting timestamp `since`/`until` apply to. \"added\" = when the recording "
                                    "entered the library (default, matches the Vorn app's ordering). \"happened\" = "
                                    "when the conversation took place.",
                                    std::vector<std::string>{"added", "happened"}, std::string("added"))},
      {"assignee", text("Filter by assignee name as recorded in the meeting. Case-insensitive substring match.")},
      {"limit", JSONValue::object({{"type", "integer"},
                                   {"description", "Maximum items to return."},
                                   {"minimum", 1},
                                   {"maximum", 200},
                                   {"default", 50}})},
  });
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"action_items_list", "List action items", kDescription, inputSchema(),
                 unavailableRun("action_items_list", std::move(context))};
}

}  // namespace vorn::ActionItemsListTool
