// The server's per-request cost outside the tools: parsing a request line, dispatching
// it and writing the response.
#include <benchmark/benchmark.h>

#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Tools/ToolFactories.hpp"

namespace {

using namespace vorn;

const MCPServer& server() {
  static const auto out = std::make_shared<FakeFileHandle>();
  static const ContextProvider blocked = []() -> const ToolContext& { throw ToolError("blocked"); };
  static const MCPServer instance(buildTools(blocked), StdioTransport{out, out}, [] { return true; });
  return instance;
}

void answer(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(RequestLoop::answer(line, server()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_Ping(benchmark::State& state) { answer(state, R"({"jsonrpc":"2.0","id":1,"method":"ping"})"); }
BENCHMARK(BM_Ping);

void BM_ToolsList(benchmark::State& state) { answer(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"); }
BENCHMARK(BM_ToolsList);

void BM_ToolCallBlocked(benchmark::State& state) {
  answer(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"meetings_list","arguments":{"since":"7d","limit":20}}})");
}
BENCHMARK(BM_ToolCallBlocked);

// A 1 MB prompt argument: parsing, escaping and writing dominate.
void BM_LargeLine(benchmark::State& state) {
  answer(state, R"({"id":1,"method":"prompts/get","params":{"name":"find_discussion","arguments":{"topic":")" +
                    std::string(1 << 20, 'x') + "\"}}}");
}
BENCHMARK(BM_LargeLine);

void BM_DeepNestingRefused(benchmark::State& state) { answer(state, std::string(100'000, '[')); }
BENCHMARK(BM_DeepNestingRefused);

}  // namespace
