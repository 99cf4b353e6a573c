#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::MeetingsSearchTool {

namespace {

const char* const kDescription =
    "Full-text search across meeting titles, transcripts, and summaries in the local library. Chinese is matched per "
    "character and English per word, with Traditional and Simplified folded together, so partial words and "
    "mixed-language phrases both work. Returns matching snippets grouped by meeting, each with the timestamp where "
    "it was said.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Find which meeting discussed a topic, product, person, or decision\n"
    "- Answer \"what did we say about X\", \"when did we discuss Y\", \"did we ever talk about Z\"\n"
    "- Locate the exact moment something was mentioned, to quote it or play it back\n"
    "\n"
    "DO NOT USE FOR browsing by date with no keyword -> use meetings_list\n"
    "DO NOT USE FOR reading a whole meeting -> use meeting_get or transcript_get\n"
    "\n"
    "Pass plain text, not a query language: there is no AND/OR/NOT syntax and quotes are not operators. Multiple "
    "words are automatically required together. Returns snippets only \u2014 follow up with the meeting ID to read "
    "more.";

JSONValue inputSchema() {
  return Schema::object(
      {
          {"query", JSONValue::object({{"type", "string"},
                                       {"description",
                                        "Plain search text. Keep it short \u2014 two or three distinctive words work "
                                        "better than a sentence."}})},
          {"in", Schema::stringArray("Which parts of a meeting to search. \"transcript\" is what was actually said; "
                                     "\"summary\" is the AI-generated write-up including action items; \"title\" is "
                                     "the meeting name. Defaults to all three.",
                                     std::vector<std::string>{"title", "transcript", "summary"})},
          {"since", JSONValue::object({{"type", "string"},
                                       {"description",
                                        "Only meetings at or after this point. Relative (\"7d\") or absolute."}})},
          {"until", JSONValue::object({{"type", "string"},
                                       {"description", "Only meetings at or before this point. Same forms as `since`."}})},
          {"date_field", Schema::string("Which timestamp `since`/`until` apply to.",
                                        std::vector<std::string>{"added", "happened"}, std::string("added"))},
          {"limit", JSONValue::object({{"type", "integer"},
                                       {"description", "Maximum number of meetings returned (not snippets)."},
                                       {"minimum", 1},
                                       {"maximum", 50},
                                       {"default", 20}})},
      },
      {"query"});
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"meetings_search", "Search meetings", kDescription, inputSchema(),
                 unavailableRun("meetings_search", std::move(context))};
}

}  // namespace vorn::MeetingsSearchTool
