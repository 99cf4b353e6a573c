// libFuzzer target over everything a client's bytes reach before a tool runs: the line
// loop, the request parser and MCPServer::handle. Invariants checked on every input:
// each output line is valid UTF-8, parses back as one JSON object and ends with a line
// feed; no more lines come out than went in; JSON values survive a write-parse round trip.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Infra/Text/Unicode.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/MCPServer.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Render/TextForms.hpp"
#include "Tools/ToolFactories.hpp"

namespace {

using namespace vorn;

const MCPServer& server(bool consent) {
  static const auto out = std::make_shared<FakeFileHandle>();
  static const auto err = std::make_shared<FakeFileHandle>();
  static const ContextProvider blocked = []() -> const ToolContext& { throw ToolError("blocked"); };
  static const MCPServer on(buildTools(blocked), StdioTransport{out, err}, [] { return true; });
  static const MCPServer off(buildTools(blocked), StdioTransport{out, err}, [] { return false; });
  return consent ? on : off;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  try {
    JSONValue value = JSONValue::parse(bytes);
    check(JSONValue::parse(value.serialized()) == value);
  } catch (const JSONValue::ParseError&) {
  }

  auto input = FakeFileHandle(std::string(bytes));
  input.chunkSize = size % 7 + 1 + (size & 64);  // vary how lines straddle reads
  auto out = std::make_shared<FakeFileHandle>();
  auto err = std::make_shared<FakeFileHandle>();
  RequestLoop::run(input, server(size % 2 == 0), StdioTransport{out, err});

  std::size_t lines = 1;
  for (char c : bytes) lines += c == '\n';
  check(out->writes.size() <= lines);
  for (const auto& line : out->writes) {
    check(!line.empty() && line.back() == '\n');
    std::string_view body(line.data(), line.size() - 1);
    check(body.find('\n') == std::string_view::npos);
    check(Unicode::isValidUTF8(body));
    check(JSONValue::parse(body).objectValue() != nullptr);
  }
  return 0;
}
