/*
 * Feeds bytes to the request loop through in-memory handles and compares the JSON lines that come
 * out, then checks the helpers for command line options and for text. RequestLoop::run reads a
 * whole input and writes the answers to the transport, while RequestLoop::answer handles one line
 * and returns its answer. The fixture keeps one server and one pair of output handles for a whole
 * test, so writes pile up over several runs.
 */
#include <gtest/gtest.h>

#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/CommandLine.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Render/TextForms.hpp"

namespace vorn {
namespace {

// A server with one tool that echoes its arguments, over in-memory standard streams.
class RequestLoopTest : public ::testing::Test {
 protected:
  // Declared before the server, whose initialiser copies both pointers. The transport made in
  // run() shares them too, so whatever either transport writes ends up in the same two records.
  std::shared_ptr<FakeFileHandle> out = std::make_shared<FakeFileHandle>();
  std::shared_ptr<FakeFileHandle> err = std::make_shared<FakeFileHandle>();
  // The tool dereferences "q" without a check, so a call that reaches it must carry a string under
  // that key.
  MCPServer server{{MCPTool{"meetings_list", "t", "d", JSONValue(JSONValue::Object{}),
                            [](const JSONValue& arguments) { return *arguments["q"]->stringValue(); }}},
                   StdioTransport{out, err},
                   [] { return true; }};

  void run(std::string input, std::size_t chunkSize = 4096) {
    FakeFileHandle in(std::move(input));
    in.chunkSize = chunkSize;
    RequestLoop::run(in, server, StdioTransport{out, err});
  }
};

// Seven lines give four answers. The empty line, the line of blanks (a no-break space among them)
// and the request without an id are passed over in silence.
TEST_F(RequestLoopTest, OneResponseLinePerRequestInOneWrite) {
  std::string input =
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "  \t \xC2\xA0\n"
      "{\"method\":\"ping\"}\n"
      "\t{\"id\":2,\"method\":\"ping\"}  \n"
      "hello\n"
      "{\"id\":3,\"method\":\"ping\"}";  // a last line without a line feed counts
  // Chunks of one byte split the "\r\n" and the two bytes of the no-break space; 4096 holds the
  // whole input. The answers must not depend on where a read ends.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    out->writes.clear();
    run(input, chunk);
    EXPECT_EQ(out->writes, (std::vector<std::string>{
                               "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n",
                               "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n",
                               "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Message is not valid JSON\"}}\n",
                               "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n",
                           }))
        << "chunk " << chunk;
  }
  EXPECT_EQ(err->written, "");
}

TEST_F(RequestLoopTest, HostileLinesAreAnsweredAndTheLoopGoesOn) {
  // The id is null because no request could be read to take one from.
  const std::string notJSON =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Message is not valid JSON\"}}";
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::string> answer;
  };
  // Kept out of the table because its answer is just as long; it is compared on its own below.
  std::string tenMegabytes = "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"meetings_list\",\"arguments\":{\"q\":\"" +
                             std::string(10 * 1024 * 1024, 'a') + "\"}}}";
  // The rows with a NUL give their length, since a string built from the pointer alone would end
  // at the NUL. In the row with invalid UTF-8, FF and C3 each become one U+FFFD and the "(" after
  // them survives. A batch is valid JSON but an array has no method, hence -32600 instead of
  // -32700.
  const Row rows[] = {
      {"100,000 open brackets", std::string(100'000, '['), notJSON},
      {"100,000 nested arrays", std::string(100'000, '[') + std::string(100'000, ']'), notJSON},
      {"nested objects past the limit", std::string(5'000, '{') + "", notJSON},
      {"NUL byte", std::string("{\"id\":1,\0\"method\":\"ping\"}", 26), notJSON},
      {"NUL inside a string", std::string("{\"id\":1,\"method\":\"p\0\"}", 23), notJSON},
      {"invalid UTF-8 in a string becomes U+FFFD",
       "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"meetings_list\",\"arguments\":{\"q\":\"a\xFF\xC3(b\"}}}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"a\xEF\xBF\xBD\xEF\xBF\xBD(b\"}],\"isError\":false}}"},
      {"invalid UTF-8 outside strings", "\xFF\xFE", notJSON},
      {"batch", "[{\"id\":1,\"method\":\"ping\"}]",
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Missing \\\"method\\\"\"}}"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RequestLoop::answer(row.line, server), row.answer) << row.name;
  }
  EXPECT_EQ(RequestLoop::answer(tenMegabytes, server),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" +
                std::string(10 * 1024 * 1024, 'a') + "\"}],\"isError\":false}}");

  // The same through the loop, followed by a request that must still be served.
  std::string input;
  for (const auto& row : rows) input += row.line + "\n";
  input += tenMegabytes + "\n{\"id\":\"last\",\"method\":\"ping\"}\n";
  run(input, 65536);
  // One write for each of the 8 rows, one for the long line and one for the last ping: 10.
  // Stopping here on a mismatch keeps back() from running on an empty list.
  ASSERT_EQ(out->writes.size(), std::size(rows) + 2);
  EXPECT_EQ(out->writes.back(), "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"result\":{}}\n");
}

// The answers to 1 and 2 are lost, neither kept nor sent again, and the same server goes on to
// answer 3.
TEST_F(RequestLoopTest, AFailedWriteIsIgnored) {
  out->failWrites = true;
  run("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n");
  out->failWrites = false;
  run("{\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(out->writes, std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"});
  EXPECT_EQ(err->written, "");
}

TEST(CommandLine, LibraryArgument) {
  using Args = std::vector<std::string>;
  struct Row {
    const char* name;
    Args arguments;
    std::optional<std::string> value;
  };
  // The separate form is looked for first and takes the next argument whatever it looks like. With
  // nothing after it, the equals form is tried. An empty value is still a value and differs from
  // an absent one.
  const Row rows[] = {
      {"separate form", {"vorn-mcp", "--library", "/x"}, "/x"},
      {"equals form", {"vorn-mcp", "--library=/y"}, "/y"},
      {"separate form wins", {"vorn-mcp", "--library=/y", "--library", "/x"}, "/x"},
      {"value that looks like an option", {"vorn-mcp", "--library", "--verbose"}, "--verbose"},
      {"last argument without value", {"vorn-mcp", "--library"}, std::nullopt},
      {"last argument, equals form elsewhere", {"vorn-mcp", "--library=/y", "--library"}, "/y"},
      {"empty equals form", {"vorn-mcp", "--library="}, ""},
      {"other arguments ignored", {"vorn-mcp", "--libraryx", "/z", "-l", "/w"}, std::nullopt},
      {"absent", {"vorn-mcp"}, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(CommandLine::argument(row.arguments, "--library"), row.value) << row.name;
}

// trimBlanks removes Unicode blanks and tabs but stops at line feeds. In oneLine a "\r\n" becomes
// a single blank, a lone "\r" stays, and blanks in a row are not merged: "\r\n\n" gives two.
TEST(TextForms, TrimOneLineAndLossyDecoding) {
  EXPECT_EQ(trimBlanks("\t \xE3\x80\x80 a b\xC2\xA0 \t"), "a b");
  EXPECT_EQ(trimBlanks("\na\n"), "\na\n");
  EXPECT_EQ(oneLine(" A\r\nB\tC \r"), "A B C \r");
  EXPECT_EQ(oneLine("a\r\n\nb"), "a  b");
  struct Row {
    std::string bytes;
    std::string decoded;
  };
  // E2 82 is a correct start cut short and gives one replacement for both bytes, while the bytes
  // of an impossible sequence are replaced one by one. The literals before "a" are split because
  // the letter would otherwise be read as a further hex digit.
  const Row rows[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated sequence: one replacement
      {"\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(decodeUTF8Lossy(row.bytes), row.decoded);
    // Decoding leaves exactly the valid texts unchanged, so the two functions check each other.
    EXPECT_EQ(Unicode::isValidUTF8(row.bytes), row.bytes == row.decoded);
  }
}

}  // namespace
}  // namespace vorn
