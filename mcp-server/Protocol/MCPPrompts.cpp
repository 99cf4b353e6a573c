// The prompts of MCPServer: three fixed user messages that point the assistant at the
// right tools. They read nothing from the library and need no consent.

#include "Protocol/MCPServer.hpp"

namespace vorn {

namespace {

// Tool names and arguments are plain text here, and nothing compares them with the tool list.
// Renaming meetings_list or its `since` argument means editing this string as well.
const char* const kWeeklyReview =
    "Review my past week using Vorn.\n"
    "\n"
    "1. Call meetings_list(since=\"7d\") to see what I was in.\n"
    "2. Call meeting_get with all of those meeting IDs in one call.\n"
    "3. Call action_items_list(since=\"7d\") for what came out of them.\n"
    "\n"
    "Then write a short review: what happened, what was decided, what is still open. Group by theme rather than by "
    "meeting, and cite the meeting title when it matters.";

const char* const kOpenTodos =
    "Call action_items_list() and show me everything still open.\n"
    "\n"
    "Group by the meeting it came from, keep the `due` text exactly as it was spoken (it is free-form, not a date), "
    "and point out anything that sounds overdue. I can only tick these off in the Vorn app itself.";

// Builds the text on each call because the topic is inserted twice, once in the opening sentence
// and once as the search query. With topic "budget" the second step reads
// meetings_search(query="budget").
std::string findDiscussion(const JSONValue& arguments) {
  std::string topic;
  // The lookup gives a null pointer when `arguments` is not an object or has no topic. That case,
  // and a value without a string form, leaves the topic empty, so rendering goes on without an
  // error.
  if (const JSONValue* value = arguments["topic"]) topic = value->stringValue().value_or("");
  return "Find what was said about \"" + topic +
         "\" in my meetings.\n"
         "\n"
         "Start with meetings_search(query=\"" +
         topic +
         "\"). For the meetings that look relevant, call meeting_get to see the conclusions, and transcript_get "
         "around the timestamps the search returned if I need the exact wording.\n"
         "\n"
         "Tell me: where it came up, what was concluded, and anything left unresolved.";
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Both promptsList and getPrompt read this list, which means a new entry is listed and can
// be fetched without further changes.
const std::vector<MCPServer::PromptDef>& MCPServer::prompts() {
  static const std::vector<PromptDef> list = {
      {"weekly_review", "Weekly review", "Summarise this week's meetings, decisions and open todos", {},
       [](const JSONValue&) { return std::string(kWeeklyReview); }},
      {"find_discussion", "Find a discussion", "Find where a topic was discussed and what was concluded",
       {{"topic", "What to look for", true}}, findDiscussion},
      {"open_todos", "My open todos", "List everything still outstanding, and which meeting it came from", {},
       [](const JSONValue&) { return std::string(kOpenTodos); }},
  };
  return list;
}

// Describes the prompts without rendering them. A prompt that takes no arguments still gets
// "arguments":[] rather than losing the key.
JSONValue MCPServer::promptsList() const {
  JSONValue::Array entries;
  for (const auto& prompt : prompts()) {
    JSONValue::Array arguments;
    for (const auto& argument : prompt.arguments) {
      arguments.push_back(JSONValue::object(
          {{"name", argument.name}, {"description", argument.description}, {"required", argument.required}}));
    }
    entries.push_back(JSONValue::object({{"name", prompt.name},
                                         {"title", prompt.title},
                                         {"description", prompt.description},
                                         {"arguments", JSONValue(std::move(arguments))}}));
  }
  return JSONValue::object({{"prompts", JSONValue(std::move(entries))}});
}

// Finds the prompt by exact name and returns its text as a single user message. The `required`
// flag is only advertised in the list; it is not checked here before rendering.
std::string MCPServer::getPrompt(const JSONRPC::Request& request) const {
  const JSONValue* nameValue = request.params["name"];
  // A missing name becomes the empty string, which matches no prompt and so ends in the error
  // below.
  std::string name = nameValue ? nameValue->stringValue().value_or("") : "";
  for (const auto& prompt : prompts()) {
    if (prompt.name != name) continue;
    const JSONValue* arguments = request.params["arguments"];
    std::string text = prompt.render(arguments ? *arguments : JSONValue(JSONValue::Object{}));
    return JSONRPC::response(
        request.id,
        JSONValue::object({
            {"description", prompt.description},
            {"messages", JSONValue::array({JSONValue::object(
                             {{"role", "user"},
                              {"content", JSONValue::object({{"type", "text"}, {"text", std::move(text)}})}})})},
        }));
  }
  // Reached only when no name matched. The reply lists the valid names, so that the client can
  // correct itself: Available: weekly_review, find_discussion, open_todos.
  std::string names;
  for (const auto& prompt : prompts()) {
    if (!names.empty()) names += ", ";
    names += prompt.name;
  }
  return JSONRPC::error(request.id, JSONRPC::Code::invalidParams,
                        "Unknown prompt \"" + name + "\". Available: " + names + ".");
}

}  // namespace vorn
