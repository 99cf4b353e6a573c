#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::MeetingGetTool {

namespace {

const char* const kDescription =
    "Get the AI-generated summaries of one or more meetings: headline, overview, key takeaways, topics with their "
    "points, decisions made, open questions, and action items. This is the fastest way to understand what a meeting "
    "was about without reading the transcript.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"what was that meeting about\", \"what did we decide\", \"what came out of it\"\n"
    "- Retrieve decisions and unresolved questions \u2014 they exist only here, not in action_items_list\n"
    "- Summarise several meetings at once: pass all their IDs in one call, which is much cheaper than calling this "
    "tool repeatedly\n"
    "- Read a summary before deciding whether the full transcript is worth fetching\n"
    "\n"
    "DO NOT USE FOR the verbatim record of who said what -> use transcript_get\n"
    "DO NOT USE FOR todos spanning multiple meetings -> use action_items_list\n"
    "\n"
    "Excludes the transcript. Every point carries the timestamp it was derived from, so you can cite when something "
    "was said and pass that timestamp to transcript_get.\n"
    "A summary may be missing (not generated yet) or stale (the transcript was re-run since it was written) \u2014 "
    "both are reported per meeting rather than failing the whole call.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_ids", Schema::stringArray("Short meeting IDs from meetings_list or meetings_search. Any unique "
                                              "prefix of 6 or more characters works. Pass several to read them in "
                                              "one call.",
                                              std::nullopt, 1, 10)},
          {"include_board", Schema::boolean("Also return the visual-summary board. Its text duplicates the summary "
                                            "\u2014 request it only if the user specifically asks about the card "
                                            "layout.",
                                            false)},
      },
      {"meeting_ids"});
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"meeting_get", "Get meeting summaries", kDescription, inputSchema(),
                 unavailableRun("meeting_get", std::move(context))};
}

}  // namespace vorn::MeetingGetTool
