#include "Protocol/Schema.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::TranscriptGetTool {

namespace {

const char* const kDescription =
    "Get the verbatim transcript of one meeting: every utterance with its speaker and timestamp. Long meetings are "
    "paginated \u2014 a one-hour meeting does not fit in a single response.\n"
    "\n"
    "Use this tool when you need to:\n"
    "- Quote what someone actually said, word for word\n"
    "- Read a specific stretch of a meeting, by passing `start` and `end`\n"
    "- Follow up on a timestamp returned by meetings_search, meeting_get, or action_items_list\n"
    "\n"
    "DO NOT USE FOR \"what was this meeting about\" -> use meeting_get, which is far cheaper\n"
    "DO NOT USE FOR finding a topic across meetings -> use meetings_search\n"
    "\n"
    "Prefer narrowing with `start`/`end` around a known timestamp over paging through a whole meeting. Text reflects "
    "the user's manual corrections where they made any.";

JSONValue text(const char* description) { return JSONValue::object({{"type", "string"}, {"description", description}}); }

JSONValue inputSchema() {
  return Schema::object(
      {
          {"meeting_id", text("A short meeting ID from meetings_list or meetings_search. Any unique prefix of 6 or "
                              "more characters works.")},
          {"start", text("Start of the window, as a time offset within the meeting: \"MM:SS\" or \"HH:MM:SS\" \u2014 "
                         "the same form timestamps are reported in. Omit to start from the beginning.")},
          {"end", text("End of the window, same form as `start`.")},
          {"speaker", text("Only utterances by this speaker. Accepts the name as shown in the transcript "
                           "(\"\u6211\", \"\u53d1\u8a00\u4eba 1\"), or a person ID from people_list.")},
          {"limit", JSONValue::object({{"type", "integer"},
                                       {"description", "Maximum utterances per response."},
                                       {"minimum", 1},
                                       {"maximum", 500},
                                       {"default", 120}})},
          {"cursor", text("Opaque cursor from a previous response. Do not construct or modify it.")},
      },
      {"meeting_id"});
}

}  // namespace

MCPTool make(ContextProvider context) {
  return MCPTool{"transcript_get", "Get transcript", kDescription, inputSchema(),
                 unavailableRun("transcript_get", std::move(context))};
}

}  // namespace vorn::TranscriptGetTool
