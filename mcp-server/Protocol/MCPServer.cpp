/*
 * Answers one JSON-RPC request at a time: handle selects a branch by method name and wraps the
 * result, while callTool and getPrompt build the whole response themselves because they may also
 * return a protocol error. Two kinds of failure are kept apart. A request that names nothing
 * runnable gets a JSON-RPC error, whereas a tool that was refused or failed gets a normal response
 * whose result has isError true. Nothing is remembered between requests, so no method depends on
 * initialize having come first. The stored transport is used only for logging; the response text
 * goes back to the caller.
 */
#include "Protocol/MCPServer.hpp"

#include <exception>

#include "Infra/MCP/MCPConsent.hpp"
#include "Infra/MCP/MCPToolID.hpp"

namespace vorn {

namespace {

// Goes to the client inside the initialize result. It names tools and arguments such as person=
// and speaker= by hand, so it has to be kept in step with the tools themselves.
const char* const kInstructions =
    "Vorn is a local meeting recorder on this Mac. It captures calls and in-person conversations, transcribes them "
    "on-device, and generates summaries with action items. All data stays local.\n"
    "\n"
    "The data model has four things:\n"
    "  Meeting    \u2014 one recorded conversation. Has a transcript, a summary, and action items.\n"
    "  Person     \u2014 someone Vorn recognises by voice across meetings (people_list).\n"
    "  Utterance  \u2014 one line of the transcript: who said it, start/end time, text.\n"
    "  ActionItem \u2014 a todo extracted from a meeting; the only sub-resource that spans meetings.\n"
    "\n"
    "Tool selection:\n"
    "- meetings_list browses by time or person; meetings_search finds by keyword. If the user names a topic, search; "
    "if the user names a time or a person, list.\n"
    "- action_items_list is the only tool that spans meetings for todos. Do not gather todos by calling meeting_get "
    "in a loop.\n"
    "- meeting_get for what a meeting was about; transcript_get only when exact wording matters.\n"
    "- people_list first when the user names a person \u2014 it resolves the name to an ID you can pass to "
    "meetings_list(person=) and transcript_get(speaker=).\n"
    "\n"
    "Time: for relative ranges pass \"-P7D\" or \"7d\" \u2014 both work. For \"the most recent meetings\", pass no "
    "date arguments at all. All times returned are in the Mac's local timezone, stated in each response header.\n"
    "\n"
    "IDs: meetings, people and action items are identified by short hex IDs like 3A074B9A. Any unique prefix of 6+ "
    "characters is accepted. When reading several meetings, pass all their IDs to meeting_get in one call rather "
    "than calling it repeatedly.\n"
    "\n"
    "This server is read-only. Nothing can be created, edited, deleted, or marked done through it. Transcripts and "
    "summaries are AI-generated and may contain recognition errors; when accuracy matters, attribute them to the "
    "recording rather than stating them as fact.";

// Absent arguments become an empty object instead of null. A value that is present is passed on as
// it came, even if it is not an object, so each tool has to cope with other kinds.
JSONValue argumentsOf(const JSONValue& params) {
  const JSONValue* arguments = params["arguments"];
  return arguments ? *arguments : JSONValue(JSONValue::Object{});
}

}  // namespace

// The order matters: initializeResult falls back to the first entry.
const std::vector<std::string> MCPServer::supportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

MCPServer::MCPServer(std::vector<MCPTool> tools, StdioTransport transport, std::function<bool()> isEnabled)
    : tools_(std::move(tools)), transport_(std::move(transport)), isEnabled_(std::move(isEnabled)) {}

std::optional<std::string> MCPServer::handle(const JSONRPC::Request& request) const {
  // Must stay ahead of the method tests, otherwise a tools/call sent as a notification would run
  // its tool.
  if (!request.id) return std::nullopt;
  const std::string& method = request.method;
  if (method == "initialize") return JSONRPC::response(request.id, initializeResult(request.params));
  if (method == "ping") return JSONRPC::response(request.id, JSONValue(JSONValue::Object{}));
  if (method == "tools/list") return JSONRPC::response(request.id, toolsList());
  if (method == "tools/call") return callTool(request);
  if (method == "prompts/list") return JSONRPC::response(request.id, promptsList());
  if (method == "prompts/get") return getPrompt(request);
  return JSONRPC::error(request.id, JSONRPC::Code::methodNotFound,
                        "Method \"" + method + "\" is not supported by vorn-mcp");
}

// Echoes the client's version when it matches an entry exactly, and otherwise offers the first
// one. Asking for "2024-11-05" returns the same, while "2023-01-01", a missing version or one
// without a string form returns "2025-11-25".
JSONValue MCPServer::initializeResult(const JSONValue& params) const {
  std::string version = supportedVersions.front();
  if (const JSONValue* asked = params["protocolVersion"]) {
    if (auto text = asked->stringValue()) {
      for (const auto& supported : supportedVersions) {
        if (supported == *text) version = supported;
      }
    }
  }
  return JSONValue::object({
      {"protocolVersion", version},
      {"capabilities", JSONValue::object({{"tools", JSONValue(JSONValue::Object{})},
                                          {"prompts", JSONValue(JSONValue::Object{})}})},
      {"serverInfo", JSONValue::object({{"name", "vorn"}, {"title", "Vorn"}, {"version", "1.0.0"}})},
      {"instructions", kInstructions},
  });
}

// Does not consult isEnabled_, so the tools stay visible while consent is off; only running them
// is refused.
JSONValue MCPServer::toolsList() const {
  JSONValue::Array entries;
  entries.reserve(tools_.size());
  for (const auto& tool : tools_) entries.push_back(tool.listEntry());
  return JSONValue::object({{"tools", JSONValue(std::move(entries))}});
}

JSONValue MCPServer::toolResult(const std::string& text, bool isError) {
  return JSONValue::object({
      {"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})},
      {"isError", isError},
  });
}

// The checks run from cheapest to most specific: a name is present, the name is in the catalog,
// consent is on, the tool was built. An unknown name is therefore reported as such even when
// consent is off.
std::string MCPServer::callTool(const JSONRPC::Request& request) const {
  const JSONValue* nameValue = request.params["name"];
  auto name = nameValue ? nameValue->stringValue() : std::nullopt;
  if (!name) {
    return JSONRPC::error(request.id, JSONRPC::Code::invalidParams, "Missing \"name\" in tools/call params");
  }
  if (!MCPToolIDs::fromRawValue(*name)) {
    std::string names;
    for (const auto& tool : tools_) {
      if (!names.empty()) names += ", ";
      names += tool.name;
    }
    return JSONRPC::error(request.id, JSONRPC::Code::invalidParams,
                          "Unknown tool \"" + *name + "\". Available tools: " + names + ".");
  }
  // Asked again on every call, so switching consent off takes effect at the next call without a
  // restart. The refusal is a tool result, which lets the assistant read the message.
  if (!isEnabled_()) {
    return JSONRPC::response(request.id, toolResult(MCPConsent::ConsentError::agentMessage, true));
  }
  const MCPTool* tool = nullptr;
  for (const auto& candidate : tools_) {
    if (candidate.name == *name) {
      tool = &candidate;
      break;
    }
  }
  if (!tool) {
    // A catalog name without a built tool: only possible with a partial tool list.
    return JSONRPC::error(request.id, JSONRPC::Code::invalidParams, "Unknown tool \"" + *name + "\".");
  }
  JSONValue result;
  // ToolError derives from std::exception, so its handler has to come first; in the other order
  // its message would gain the generic prefix and be logged as a failure. The last handler catches
  // thrown values of other types, so that the request still gets a response.
  try {
    result = toolResult(tool->run(argumentsOf(request.params)), false);
  } catch (const ToolError& error) {
    result = toolResult(error.what(), true);
  } catch (const std::exception& error) {
    transport_.log("tool " + *name + " failed: " + error.what());
    result = toolResult(std::string("Vorn could not complete this request: ") + error.what(), true);
  } catch (...) {
    transport_.log("tool " + *name + " failed: unknown error");
    result = toolResult("Vorn could not complete this request: unknown error", true);
  }
  return JSONRPC::response(request.id, result);
}

}  // namespace vorn
