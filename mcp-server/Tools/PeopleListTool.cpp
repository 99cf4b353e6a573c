#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::PeopleListTool {

namespace {

const char* const kDescription =
    "List the people Vorn recognises by voice across the whole library. When the user identifies a speaker once, "
    "Vorn stores a voiceprint and labels that person automatically in later meetings \u2014 so this is the roster of "
    "people whose contributions can be traced across every meeting.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Answer \"who do I meet with\", \"who have I been talking to lately\", \"who do I meet most often\"\n"
    "- Resolve a person's name to an ID before filtering meetings_list or transcript_get by them\n"
    "- Answer \"what have I discussed with X\" \u2014 call this, then meetings_list(person=\u2026)\n"
    "\n"
    "DO NOT USE FOR the speakers of one particular meeting -> those come back with meeting_get and transcript_get, "
    "and include still-anonymous ones like \"\u53d1\u8a00\u4eba 1\"\n"
    "\n"
    "Only covers people the user has explicitly identified. Anyone still anonymous in a transcript is not listed "
    "here. Voice data itself is never exposed \u2014 this returns names and which meetings they appear in, nothing "
    "more.";

JSONValue inputSchema() {
  return Schema::object({
      {"name", JSONValue::object({{"type", "string"}, {"description", "Filter by name, case-insensitive substring."}})},
      {"order_by", Schema::string("\"recent\" = most recently heard first (default). \"frequency\" = most meetings "
                                  "first, for \"who do I meet with most\". \"name\" = alphabetical.",
                                  std::vector<std::string>{"recent", "frequency", "name"}, std::string("recent"))},
      {"limit", JSONValue::object({{"type", "integer"},
                                   {"description", "Maximum people to return."},
                                   {"minimum", 1},
                                   {"maximum", 200},
                                   {"default", 50}})},
  });
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"people_list", "List known people", kDescription, inputSchema(),
                 unavailableRun("people_list", std::move(context))};
}

}  // namespace vorn::PeopleListTool
