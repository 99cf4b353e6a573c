/*
 * Exercises MCPServer as a function from one parsed request to at most one response line. The
 * fixture builds a server from the real tool definitions, but replaces the first tool's run and
 * makes the context provider throw, so no library is needed. Most tests go through send(), which
 * makes a new server for each line; the test of changing consent holds on to one server instead.
 * Output handles, consent and the run counter live in the fixture and are shared by the servers it
 * makes. Long texts are compared with golden files, shorter ones in full here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "Infra/MCP/MCPConsent.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Platform/MainBundle.hpp"
#include "Protocol/MCPServer.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn {
namespace {

// A server whose seven tools are the real definitions, with a context provider that
// answers "blocked" and one tool ("meetings_list") whose run the test chooses.
class MCPServerTest : public ::testing::Test {
 protected:
  // Held by the fixture as well as by the server, so what was written can still be checked after
  // send() has destroyed its server.
  std::shared_ptr<FakeFileHandle> out = std::make_shared<FakeFileHandle>();
  std::shared_ptr<FakeFileHandle> err = std::make_shared<FakeFileHandle>();
  // Servers read this through a callback that captures the fixture, so changing it affects one
  // that already exists.
  bool consent = true;
  // Counted by the default run below only; a test that assigns its own function to meetingsListRun
  // leaves it unchanged.
  int runs = 0;
  // Echoes its arguments as JSON, which lets a test see exactly what the server handed over.
  std::function<std::string(const JSONValue&)> meetingsListRun = [this](const JSONValue& arguments) {
    ++runs;
    return "args " + arguments.serialized();
  };

  // The first tool calls through the fixture's member instead of holding a copy, so a test may
  // swap the function at any time. The other tools keep their real run and meet the ToolError as
  // soon as they ask for the context. The server refers to the fixture and must not outlive it.
  MCPServer makeServer() {
    std::vector<MCPTool> tools = buildTools([]() -> const ToolContext& { throw ToolError("blocked\nreason"); });
    tools[0].run = [this](const JSONValue& arguments) { return meetingsListRun(arguments); };
    return MCPServer(std::move(tools), StdioTransport{out, err}, [this] { return consent; });
  }

  // A new server per line means that nothing carries over between calls. The line has to be a
  // valid request, since std::get throws on a ParseFailure. The result is nullopt when the server
  // has nothing to answer.
  std::optional<std::string> send(const std::string& line) {
    MCPServer server = makeServer();
    return server.handle(std::get<JSONRPC::Request>(JSONRPC::parseRequest(line)));
  }
};

// Without an id there is nobody to answer, so even a tools/call is dropped before the tool runs.
// The same call with an id follows, to show that the counter would have moved. It also shows that
// absent arguments reach the tool as an empty object.
TEST_F(MCPServerTest, AnswersNothingForANotificationWhateverItsMethod) {
  EXPECT_EQ(send(R"({"method":"tools/call","params":{"name":"meetings_list"}})"), std::nullopt);
  EXPECT_EQ(send(R"({"method":"notifications/initialized"})"), std::nullopt);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(send(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"args {}"}],"isError":false}})");
  EXPECT_EQ(runs, 1);
}

// An id of null is present and therefore gets a response. Method names are matched with their
// case, so "Ping" and "tools/List" are unknown, and the error quotes the name as it was sent.
TEST_F(MCPServerTest, LifecycleMethodsAndUnknownOnes) {
  EXPECT_EQ(send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(send(R"({"id":null,"method":"ping"})"), R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(send(R"({"id":2,"method":"Ping"})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method \"Ping\" is not supported by vorn-mcp"}})");
  EXPECT_EQ(send(R"({"id":3,"method":"tools/List"})"),
            R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method \"tools/List\" is not supported by vorn-mcp"}})");
}

TEST_F(MCPServerTest, StatesTheVersionTheProgramReports) {
  // One version: the program's (the diagnostics archive records it too) is the one the
  // server states, which is a fixed text.
  const auto info = MainBundle::system().infoDictionary();
  ASSERT_TRUE(info);
  JSONValue result = makeServer().initializeResult(JSONValue(JSONValue::Object{}));
  EXPECT_EQ(*(*result["serverInfo"])["version"]->stringValue(), info->at("CFBundleShortVersionString").get<std::string>());
}

TEST_F(MCPServerTest, InitializeNegotiatesTheVersion) {
  struct Row {
    const char* params;
    const char* version;
  };
  // The first three versions are known and are returned as asked. A version that is unknown, not
  // text or absent gets 2025-11-25, and so do params that are an array, since negotiation does not
  // fail.
  const Row rows[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-11-25"},
      {R"({"protocolVersion":20241105})", "2025-11-25"},
      {R"({})", "2025-11-25"},
      {R"([])", "2025-11-25"},
  };
  for (const auto& row : rows) {
    auto line = send(std::string(R"({"id":1,"method":"initialize","params":)") + row.params + "}");
    // The comparison stops where the instructions begin, and so fixes the order of the fields
    // before them as well as their values.
    std::string head = std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":")") + row.version +
                       R"(","capabilities":{"tools":{},"prompts":{}},"serverInfo":{"name":"vorn","title":"Vorn","version":"1.0.0"},"instructions":")";
    ASSERT_TRUE(line) << row.params;
    EXPECT_EQ(line->substr(0, head.size()), head) << row.params;
  }
  JSONValue result = makeServer().initializeResult(JSONValue(JSONValue::Object{}));
  std::string instructions = *result["instructions"]->stringValue();
  // The size is in bytes and the second count in Unicode scalars. The difference of 12 comes from
  // characters that take more than one byte in UTF-8.
  EXPECT_EQ(instructions.size(), 1821u);
  EXPECT_EQ(scalarCount(instructions), 1809u);
  EXPECT_TRUE(instructions.starts_with("Vorn is a local meeting recorder on this Mac."));
  EXPECT_TRUE(instructions.ends_with("rather than stating them as fact."));
}

// The order is: a usable name, a known tool, consent, then the run. The first two failures are
// protocol errors with code -32602. Refused consent and a failing tool are ordinary results with
// isError set, so their text reaches the assistant as content.
TEST_F(MCPServerTest, ToolCallChecksInOrder) {
  struct Row {
    const char* name;
    const char* params;
    bool consentOn;
    std::string expected;
  };
  // The list of available tools follows the order in which buildTools returns them, so reordering
  // the tools changes this text.
  const std::string unknown =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool \"nope\". Available tools: meetings_list, meetings_search, meeting_get, meeting_export, people_list, transcript_get, action_items_list."}})";
  const std::string missing =
      R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Missing \"name\" in tools/call params"}})";
  std::string consentText;
  // The message holds quotes and line feeds. Writing it with the server's own string writer gives
  // the expected line the same escaping.
  JSONValue::writeString(MCPConsent::ConsentError::agentMessage, consentText);
  const std::string refused = R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":)" +
                              consentText + R"(}],"isError":true}})";
  // The unknown name appears with consent on and off and gives the same answer, which proves that
  // the name is checked first. Arguments of any type are handed on as they are: the text "x"
  // arrives still as text.
  const Row rows[] = {
      {"no params", R"({})", true, missing},
      {"name not text", R"({"name":42})", true, missing},
      {"params not an object", R"("meetings_list")", true, missing},
      {"unknown name", R"({"name":"nope"})", true, unknown},
      {"unknown name while consent is off", R"({"name":"nope"})", false, unknown},
      {"wrong case is unknown", R"({"name":"Meetings_List"})", true,
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Unknown tool \"Meetings_List\". Available tools: meetings_list, meetings_search, meeting_get, meeting_export, people_list, transcript_get, action_items_list."}})"},
      {"consent off", R"({"name":"meetings_list"})", false, refused},
      {"arguments passed unchanged", R"({"name":"meetings_list","arguments":"x"})", true,
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"args \"x\""}],"isError":false}})"},
      {"blocked gate reaches the assistant unchanged", R"({"name":"people_list"})", true,
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"blocked\nreason"}],"isError":true}})"},
  };
  for (const auto& row : rows) {
    consent = row.consentOn;
    // Reset for each row, so a run from an earlier row cannot hide or fake one here.
    runs = 0;
    EXPECT_EQ(send(std::string(R"({"id":9,"method":"tools/call","params":)") + row.params + "}"), row.expected)
        << row.name;
    if (!row.consentOn) {
      EXPECT_EQ(runs, 0) << row.name;
    }
  }
  // None of these outcomes is an internal failure, so none of them may leave a line in the log.
  EXPECT_EQ(err->written, "");
}

TEST_F(MCPServerTest, ConsentIsReadAtEveryCall) {
  // One server takes all three calls; with a new one each time, a consent value remembered from
  // construction would go unnoticed.
  MCPServer server = makeServer();
  auto call = std::get<JSONRPC::Request>(
      JSONRPC::parseRequest(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})"));
  EXPECT_NE(server.handle(call)->find("\"isError\":false"), std::string::npos);
  consent = false;
  EXPECT_NE(server.handle(call)->find("turned off"), std::string::npos);
  consent = true;
  EXPECT_NE(server.handle(call)->find("\"isError\":false"), std::string::npos);
  // Two, not three: the call refused in between never reached the tool.
  EXPECT_EQ(runs, 2);
}

TEST_F(MCPServerTest, AToolErrorIsQuietAnyOtherFailureLogsOneLine) {
  // The text of a ToolError is meant for the assistant and is passed on unchanged, with nothing
  // logged.
  meetingsListRun = [](const JSONValue&) -> std::string { throw ToolError("bad limit"); };
  EXPECT_EQ(send(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"bad limit"}],"isError":true}})");
  EXPECT_EQ(err->written, "");

  // Any other exception gets an introductory phrase in the answer and one log line that names the
  // tool.
  meetingsListRun = [](const JSONValue&) -> std::string { throw std::runtime_error("disk I/O error"); };
  EXPECT_EQ(send(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Vorn could not complete this request: disk I/O error"}],"isError":true}})");
  EXPECT_EQ(err->writes, std::vector<std::string>{"[vorn-mcp] tool meetings_list failed: disk I/O error\n"});

  // An int is not a std::exception, so only a catch-all handler can turn it into an answer;
  // otherwise it would leave handle().
  meetingsListRun = [](const JSONValue&) -> std::string { throw 42; };
  EXPECT_NE(send(R"({"id":1,"method":"tools/call","params":{"name":"meetings_list"}})")->find("\"isError\":true"),
            std::string::npos);
  // handle() returns its line and does not write it, so the output handle stays empty throughout.
  EXPECT_EQ(out->written, "");
}

TEST_F(MCPServerTest, ToolsListShowsTheSevenToolsWithTheirSchemas) {
  JSONValue list = makeServer().toolsList();
  const auto& tools = *(*list["tools"]).arrayValue();
  // The names are compared as ordered lists, so the order of properties in a schema is part of
  // what is checked.
  struct Row {
    const char* name;
    const char* title;
    std::vector<std::string> properties;
    std::vector<std::string> required;
  };
  const Row rows[] = {
      {"meetings_list", "List meetings", {"since", "until", "date_field", "person", "source", "limit", "cursor"}, {}},
      {"meetings_search", "Search meetings", {"query", "in", "since", "until", "date_field", "limit"}, {"query"}},
      {"meeting_get", "Get meeting summaries", {"meeting_ids", "include_board"}, {"meeting_ids"}},
      {"meeting_export", "Export meeting as Markdown", {"meeting_id", "include_transcript", "include_timestamps"},
       {"meeting_id"}},
      {"people_list", "List known people", {"name", "order_by", "limit"}, {}},
      {"transcript_get", "Get transcript", {"meeting_id", "start", "end", "speaker", "limit", "cursor"}, {"meeting_id"}},
      {"action_items_list", "List action items",
       {"status", "meeting_id", "since", "until", "date_field", "assignee", "limit"}, {}},
  };
  // Asserted because the loop uses the same index for both lists, and a surplus tool would read
  // past the end of the table.
  ASSERT_EQ(tools.size(), std::size(rows));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Row& row = rows[i];
    const JSONValue& tool = tools[i];
    EXPECT_EQ(*tool["name"], JSONValue(row.name));
    EXPECT_EQ(*tool["title"], JSONValue(row.title)) << row.name;
    // Apart from the title, the hints are the same for each tool: it only reads, may be repeated,
    // and stays within the local library.
    EXPECT_EQ(tool["annotations"]->serialized(),
              std::string(R"({"title":")") + row.title +
                  R"(","readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})")
        << row.name;
    const JSONValue& schema = *tool["inputSchema"];
    std::vector<std::string> keys, properties;
    for (const auto& [key, value] : *schema.objectValue()) keys.push_back(key);
    for (const auto& [key, value] : *schema["properties"]->objectValue()) properties.push_back(key);
    std::vector<std::string> expectedKeys = {"type", "properties"};
    // The key is left out altogether when nothing is required; an empty list would not pass.
    if (!row.required.empty()) expectedKeys.push_back("required");
    expectedKeys.push_back("additionalProperties");
    EXPECT_EQ(keys, expectedKeys) << row.name;
    EXPECT_EQ(properties, row.properties) << row.name;
    if (!row.required.empty()) {
      EXPECT_EQ(schema["required"]->stringArrayValue(), row.required) << row.name;
    }
    std::string description = *tool["description"]->stringValue();
    // Checks the joins of a multi-line description: no line feed at the end and no carriage return
    // from a file's line endings.
    EXPECT_FALSE(description.ends_with("\n")) << row.name;
    EXPECT_EQ(description.find('\r'), std::string::npos) << row.name;
  }
  // The table above covers only names, so these fragments sample the insides of schemas: bounds
  // and default, an enumeration, array limits, and a boolean default. The indexes follow the
  // table: 0 is meetings_list, 2 is meeting_get and 3 is meeting_export.
  EXPECT_NE(tools[0]["inputSchema"]->serialized().find(
                R"("limit":{"type":"integer","description":"Maximum meetings to return.","minimum":1,"maximum":100,"default":20})"),
            std::string::npos);
  EXPECT_NE(tools[0]["inputSchema"]->serialized().find(
                R"("items":{"type":"string","enum":["feishu","tencent","zoom","teams","meet","slack","dingtalk","chrome","safari","edge","brave","arc","ego","manual","imported"]}})"),
            std::string::npos);
  EXPECT_NE(tools[2]["inputSchema"]->serialized().find(
                R"("items":{"type":"string"},"minItems":1,"maxItems":10})"),
            std::string::npos);
  EXPECT_NE(tools[3]["inputSchema"]->serialized().find(
                R"("include_timestamps":{"type":"boolean","description":"Prefix transcript lines with their time offset. Only affects the transcript section.","default":true})"),
            std::string::npos);
}

// The golden file's content without its final line feed.
std::string golden(const char* name) {
  // The folder comes from a macro set by the build. A file that cannot be opened gives an empty
  // string and no error, so the caller has to check for that. Binary mode keeps the bytes as
  // stored.
  std::ifstream file(std::string(VORN_MCP_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Removes one line feed only; a second would count as a difference.
  if (text.ends_with("\n")) text.pop_back();
  return text;
}

// Where two texts part, with some context, so a failure names the word that drifted.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  // Ends at the first differing byte, or at the length of the shorter text when one is the
  // beginning of the other.
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  if (at == actual.size() && at == expected.size()) return "";
  // Shows up to 60 bytes before the difference and 60 from it on: a difference at byte 200 gives
  // bytes 140 to 259, one at byte 10 starts from 0. The start never exceeds either length, so
  // substr cannot throw.
  std::size_t from = at < 60 ? 0 : at - 60;
  return "at byte " + std::to_string(at) + ":\n  actual:   ..." + actual.substr(from, 120) +
         "\n  expected: ..." + expected.substr(from, 120);
}

TEST_F(MCPServerTest, WhatTheAssistantReadsMatchesTheGoldenTexts) {
  MCPServer server = makeServer();
  struct Row {
    const char* file;
    std::string actual;
  };
  const Row rows[] = {
      {"tools-list.json", server.toolsList().serialized()},
      {"instructions.txt", *server.initializeResult(JSONValue(JSONValue::Object{}))["instructions"]->stringValue()},
  };
  for (const Row& row : rows) {
    std::string expected = golden(row.file);
    // A missing golden file would otherwise be reported as a difference at byte 0.
    ASSERT_FALSE(expected.empty()) << row.file << " is missing";
    // An empty result means equality. Comparing the texts directly would print both in full on a
    // failure.
    EXPECT_EQ(firstDifference(row.actual, expected), "") << row.file;
  }
}

// The whole line is fixed, including the order of the prompts and the empty argument lists, which
// are written out and not omitted.
TEST_F(MCPServerTest, PromptsListByteForByte) {
  EXPECT_EQ(send(R"({"id":1,"method":"prompts/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"prompts":[{"name":"weekly_review","title":"Weekly review","description":"Summarise this week's meetings, decisions and open todos","arguments":[]},{"name":"find_discussion","title":"Find a discussion","description":"Find where a topic was discussed and what was concluded","arguments":[{"name":"topic","description":"What to look for","required":true}]},{"name":"open_todos","title":"My open todos","description":"List everything still outstanding, and which meeting it came from","arguments":[]}]}})");
}

TEST_F(MCPServerTest, PromptsGet) {
  // Sends the params and returns the prompt's text, or "error: " and the message when there is no
  // result, so both outcomes fit one comparison. Each successful call also checks that there is
  // exactly one message, from the user and of type text.
  auto text = [this](const std::string& params) {
    auto line = send(R"({"id":1,"method":"prompts/get","params":)" + params + "}");
    JSONValue response = JSONValue::parse(*line);
    // Points into `response`, so it is valid only while that value lives; a missing key gives
    // null.
    const JSONValue* result = response["result"];
    if (!result) return "error: " + *(*response["error"])["message"]->stringValue();
    const auto& messages = *(*result)["messages"]->arrayValue();
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(*messages[0]["role"], JSONValue("user"));
    EXPECT_EQ(*(*messages[0]["content"])["type"], JSONValue("text"));
    return *(*messages[0]["content"])["text"]->stringValue();
  };
  std::string weekly = text(R"({"name":"weekly_review"})");
  // The byte count catches a change anywhere in the text, and the opening words below show which
  // text it is.
  EXPECT_EQ(weekly.size(), 380u);
  EXPECT_TRUE(weekly.starts_with("Review my past week using Vorn.\n\n1. Call meetings_list(since=\"7d\")"));
  // Arguments that the prompt does not declare are ignored, not refused.
  EXPECT_EQ(text(R"({"name":"open_todos","arguments":{"x":1}})").size(), 265u);
  // The topic is inserted as it is in both places, so its quotes stand unescaped inside the quotes
  // around them. Escaping happens only when the response is written as JSON.
  EXPECT_EQ(text(R"({"name":"find_discussion","arguments":{"topic":"say \"hi\""}})"),
            "Find what was said about \"say \"hi\"\" in my meetings.\n\nStart with meetings_search(query=\"say \"hi\"\"). "
            "For the meetings that look relevant, call meeting_get to see the conclusions, and transcript_get around "
            "the timestamps the search returned if I need the exact wording.\n\nTell me: where it came up, what was "
            "concluded, and anything left unresolved.");
  // Although the prompt lists the topic as required, a missing one is filled in as empty text, and
  // so is one that is not text.
  EXPECT_TRUE(text(R"({"name":"find_discussion"})").starts_with("Find what was said about \"\" in my meetings."));
  EXPECT_TRUE(text(R"({"name":"find_discussion","arguments":{"topic":5}})").starts_with("Find what was said about \"\" in"));
  EXPECT_EQ(text(R"({"name":"Weekly_Review"})"),
            "error: Unknown prompt \"Weekly_Review\". Available: weekly_review, find_discussion, open_todos.");
  // A name that is not text is treated as an empty name and so falls into the unknown-prompt
  // error.
  EXPECT_EQ(text(R"({"name":7})"), "error: Unknown prompt \"\". Available: weekly_review, find_discussion, open_todos.");
  // One response in full, since the helper above looks only at parts of it: the description stands
  // beside the messages, and the text id is returned as text.
  EXPECT_EQ(send(R"({"id":"p","method":"prompts/get","params":{"name":"open_todos"}})"),
            R"({"jsonrpc":"2.0","id":"p","result":{"description":"List everything still outstanding, and which meeting it came from","messages":[{"role":"user","content":{"type":"text","text":"Call action_items_list() and show me everything still open.\n\nGroup by the meeting it came from, keep the `due` text exactly as it was spoken (it is free-form, not a date), and point out anything that sounds overdue. I can only tick these off in the Vorn app itself."}}]}})");
}

}  // namespace
}  // namespace vorn
