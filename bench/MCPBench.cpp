// The server's costs: a request line outside the tools (parsing, dispatch, writing), and
// every tool on a large library, both through MCPServer::handle in this process and
// through the built vorn-mcp over a pipe, with its start-up and peak memory.
//
// The library: VORN_BENCH_LIBRARY names a library folder (for the figures, the
// 10,000-meeting library of `vorn-make-library DIR`); without it a 1,000-meeting library
// is built in a temporary folder. The voiceprint file names the generator's twelve people. The binary runs on a folder of its own that links to
// that database and adds consent and a voiceprint file; VORN_MCP names the binary
// (default: mcp-server/vorn-mcp beside this program's folder).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <vector>

#include "Database/VornSearch.hpp"
#include "Infra/MCP/MCPConsent.hpp"
#include "Models/VoiceprintStoreFile.hpp"
#include "Platform/Fake/FakeFileHandle.hpp"
#include "Protocol/RequestLoop.hpp"
#include "Queries/ServerRead.hpp"
#include "BenchLibrary.hpp"
#include "Tools/Gate.hpp"
#include "Tools/ToolFactories.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

// Request lines outside the tools ------------------------------------------------------

const MCPServer& blockedServer() {
  static const auto out = std::make_shared<FakeFileHandle>();
  static const ContextProvider blocked = []() -> const ToolContext& { throw ToolError("blocked"); };
  static const MCPServer instance(buildTools(blocked), StdioTransport{out, out}, [] { return true; });
  return instance;
}

void answer(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(RequestLoop::answer(line, blockedServer()));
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

// The library ---------------------------------------------------------------------------

// A folder the server can be pointed at: the database (linked), consent on, 20 people.
struct Library {
  fs::path folder;
  std::string newestMeeting;  // its full id
  std::string commonWord;
};

using bench::temporaryFolder;

fs::path databaseFolder() {
  bench::SyntheticLibraryOptions options;
  options.meetings = 1'000;
  return bench::benchLibrary("vorn-bench-mcp-db", options);
}

// The word in 30 % of the synthetic library's transcript lines.
std::string commonWord() {
  if (const char* word = std::getenv("VORN_BENCH_COMMON_WORD")) return word;
  return bench::kFrequentWord;
}

const Library& library() {
  static const Library instance = [] {
    fs::path database = fs::absolute(databaseFolder());
    fs::path folder = temporaryFolder("vorn-bench-mcp");
    fs::create_symlink(database / AppDatabase::databaseFileName, folder / AppDatabase::databaseFileName);
    MCPConsent::enable(folder);
    fs::create_directories(folder / "voiceprints");
    std::ofstream store(folder / "voiceprints" / "store.json");
    store << R"({"space":")" << VoiceprintStoreFile::currentSpace << R"(","voiceprints":[)";
    bool first = true;
    for (const auto& person : bench::syntheticPeople()) {
      store << (first ? "" : ",") << R"({"id":")" << person.id.uuidString() << R"(","name":")" << person.name
            << R"(","colorIndex":0,"source":"reading","embedding":[0.5],"sampleCount":1,"sampleClips":[],"createdAt":700000000})";
      first = false;
    }
    store << "]}";
    store.close();
    AppDatabase db = AppDatabase::readOnly(folder);
    Library library{folder, "", commonWord()};
    library.newestMeeting = db.fetchAllMeetings().front().id.uuidString();
    std::cerr << "library " << folder << " (database " << database << "), common word \"" << library.commonWord
              << "\"\n";
    return library;
  }();
  return instance;
}

// The tool calls measured, each with its default arguments.
std::map<std::string, std::string> toolCalls() {
  const Library& lib = library();
  std::string id = lib.newestMeeting.substr(0, 8);
  return {
      {"meetings_list", R"({"name":"meetings_list","arguments":{}})"},
      {"meetings_list_100", R"({"name":"meetings_list","arguments":{"limit":100}})"},
      {"search_rare", std::string(R"({"name":"meetings_search","arguments":{"query":")") + bench::kRareWord + "\"}}"},
      {"search_common", R"({"name":"meetings_search","arguments":{"query":")" + lib.commonWord + "\"}}"},
      {"meeting_get", R"({"name":"meeting_get","arguments":{"meeting_ids":[")" + id + "\"]}}"},
      {"meeting_export", R"({"name":"meeting_export","arguments":{"meeting_id":")" + id + "\"}}"},
      {"people_list", R"({"name":"people_list","arguments":{}})"},
      {"transcript_get", R"({"name":"transcript_get","arguments":{"meeting_id":")" + id + "\"}}"},
      {"action_items_list", R"({"name":"action_items_list","arguments":{}})"},
  };
}

std::string request(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
}

// In this process -----------------------------------------------------------------------

void BM_InProcess(benchmark::State& state, const char* call) {
  static const Gate gate = Gate::evaluate(library().folder);
  static const auto out = std::make_shared<FakeFileHandle>();
  static const ContextProvider provider = [] () -> const ToolContext& { return gate.requireContext(); };
  static const MCPServer server(buildTools(provider), StdioTransport{out, out}, [] { return true; });
  const std::string line = request(toolCalls().at(call));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = RequestLoop::answer(line, server);
    bytes = response ? response->size() : 0;
    if (!response || response->find("\"isError\":true") != std::string::npos) {
      state.SkipWithError(("tool failed: " + response.value_or("no answer")).c_str());
      break;
    }
  }
  state.counters["response_bytes"] = static_cast<double>(bytes);
}

// Each call's SQL as first written, one statement per figure, stepped to the end: what a
// query plan of that shape costs, beside the tool calls above.
const std::map<std::string, std::vector<std::string>>& rawQueries() {
  static const std::string figures =
      "SELECT m.*,\n  (SELECT COUNT(DISTINCT u.speaker_id) FROM utterances u\n     JOIN generations g ON g.id = "
      "u.generation_id\n    WHERE g.meeting_id = m.id AND g.status = 'active' AND u.echo_of IS NULL AND "
      "u.deleted_at IS NULL\n  ) AS speaker_count,\n  (SELECT COUNT(*) FROM action_items ai\n    WHERE "
      "ai.meeting_id = m.id AND ai.done = 0\n  ) AS open_todos,\n  EXISTS (SELECT 1 FROM artifacts a\n           "
      "WHERE a.meeting_id = m.id AND a.kind = 'doc'\n  ) AS has_summary\nFROM meetings m\n\nORDER BY m.created_at "
      "DESC, m.id DESC\nLIMIT ";
  static const std::map<std::string, std::vector<std::string>> queries = {
      {"meetings_list", {"SELECT COUNT(*) FROM meetings m ", figures + "20 OFFSET 0"}},
      {"meetings_list_100", {"SELECT COUNT(*) FROM meetings m ", figures + "100 OFFSET 0"}},
      {"action_items_list",
       {"SELECT COUNT(*) FROM action_items ai JOIN meetings m ON m.id = ai.meeting_id WHERE ai.done = 0",
        "SELECT ai.*, m.title AS m_title, m.summary_title AS m_summary_title,\n       m.title_is_custom AS "
        "m_title_is_custom,\n       m.created_at AS m_created_at, m.started_at AS m_started_at\nFROM action_items "
        "ai\nJOIN meetings m ON m.id = ai.meeting_id\nWHERE ai.done = 0\nORDER BY m.created_at DESC, m.id DESC, "
        "ai.seq\nLIMIT 50"}},
      {"people_list",
       {"SELECT s.voiceprint_id AS vid,\n       COUNT(DISTINCT s.meeting_id) AS n,\n       MAX(m.started_at) AS "
        "last_at\nFROM speakers s\nJOIN meetings m ON m.id = s.meeting_id\nWHERE s.voiceprint_id IS NOT "
        "NULL\nGROUP BY s.voiceprint_id"}},
  };
  return queries;
}

// What each call cannot avoid reading with the schema as it is, stepped to the end: the
// floor under the tool calls. Meetings are ordered by a column no index holds, so every
// list scans the meetings; no index holds `done`, so the open items are counted by a scan;
// a person's meetings and their start are two scans joined in memory; and each meeting of
// a page needs its speaker count, which reads every line of its transcript (utterances
// have no index on the speaker).
const std::map<std::string, std::vector<std::string>>& floorQueries() {
  auto newest = [](int count) {
    return "WITH page AS MATERIALIZED (SELECT rowid AS r FROM meetings ORDER BY rowid DESC LIMIT " +
           std::to_string(count) +
           ")\nSELECT m.*,\n  (SELECT COUNT(DISTINCT u.speaker_id) FROM generations g\n     CROSS JOIN utterances u ON "
           "u.generation_id = g.id\n    WHERE g.meeting_id = m.id AND g.status = 'active' AND u.echo_of IS NULL AND "
           "u.deleted_at IS NULL\n  ) AS speaker_count\nFROM page p JOIN meetings m ON m.rowid = p.r";
  };
  static const std::string meetings = "SELECT rowid, id, created_at FROM meetings";
  static const std::map<std::string, std::vector<std::string>> queries = {
      {"meetings_list", {meetings, newest(20)}},
      {"meetings_list_100", {meetings, newest(100)}},
      {"action_items_list", {meetings, "SELECT COUNT(*) FROM action_items WHERE done = 0"}},
      {"people_list",
       {"SELECT id, started_at FROM meetings",
        "SELECT voiceprint_id, meeting_id FROM speakers WHERE +voiceprint_id IS NOT NULL"}},
  };
  return queries;
}

void runStatements(benchmark::State& state, const std::vector<std::string>& statements) {
  static const AppDatabase db = AppDatabase::readOnly(library().folder);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    serverRead(db, [&](Connection& connection) {  // with the server's page cache
      for (const auto& sql : statements) {
        Statement& statement = connection.cachedStatement(sql);
        statement.forEachRow({}, [&](const Row&) { ++rows; });
      }
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}

void BM_RawSQL(benchmark::State& state, const char* call) { runStatements(state, rawQueries().at(call)); }
void BM_Floor(benchmark::State& state, const char* call) { runStatements(state, floorQueries().at(call)); }

// The full-text match of the common word alone, every matching row stepped: the row ids
// only, then with each match's kind and meeting from the side table's primary key (what
// the search must know of every match), then the same two columns from the index's own
// content table.
void BM_RawMatchCommon(benchmark::State& state, const char* sql) {
  static const AppDatabase db = AppDatabase::readOnly(library().folder);
  const std::string pattern = *VornSearch::matchPattern(library().commonWord);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    db.writer->read([&](Connection& connection) {
      Statement& statement = connection.cachedStatement(sql);
      statement.bind({pattern});
      while (statement.step()) ++rows;
      statement.reset();
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK_CAPTURE(BM_RawMatchCommon, rowids, "SELECT rowid FROM search_index WHERE search_index MATCH ?")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatchCommon, side_table,
                  "SELECT r.kind, r.meeting_id FROM search_index s JOIN search_ref r ON r.fts_rowid = s.rowid "
                  "WHERE search_index MATCH ?")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatchCommon, content, "SELECT kind, meeting_id FROM search_index WHERE search_index MATCH ?")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawSQL, meetings_list, "meetings_list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawSQL, meetings_list_100, "meetings_list_100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawSQL, action_items_list, "action_items_list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawSQL, people_list, "people_list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, meetings_list, "meetings_list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, meetings_list_100, "meetings_list_100")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, action_items_list, "action_items_list")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Floor, people_list, "people_list")->Unit(benchmark::kMillisecond);

// The start-up gate alone: consent, read-only open, schema check, voiceprint file.
void BM_StartupGate(benchmark::State& state) {
  const fs::path folder = library().folder;
  for (auto _ : state) benchmark::DoNotOptimize(Gate::evaluate(folder).blockedReason());
}
BENCHMARK(BM_StartupGate)->Unit(benchmark::kMillisecond);

// Through the binary over a pipe ------------------------------------------------------

fs::path serverBinary() {
  if (const char* path = std::getenv("VORN_MCP")) return path;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "mcp-server" / "vorn-mcp";
}

// One vorn-mcp child with its standard input and output as pipes.
class Child {
 public:
  explicit Child(const fs::path& libraryFolder) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::string binary = serverBinary().string(), folder = libraryFolder.string();
      setenv("VORN_LOG_STDERR", "0", 1);
      execl(binary.c_str(), binary.c_str(), "--library", folder.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Child() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    std::string answer;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, from_)) {
      answer += buffer;
      if (!answer.empty() && answer.back() == '\n') break;
    }
    return answer;
  }
  // The peak resident memory so far, in bytes (VmHWM).
  double peakBytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

// From the start of the process to the first "initialize" answer.
void BM_BinaryStartup(benchmark::State& state) {
  const Library& lib = library();
  for (auto _ : state) {
    auto started = std::chrono::steady_clock::now();
    Child child(lib.folder);
    benchmark::DoNotOptimize(child.ask(kInitialize));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  }
}

// The floor under the start-up: starting and reaping /bin/true the same way.
void BM_SpawnBaseline(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
}

void BM_Binary(benchmark::State& state, const char* call) {
  const Library& lib = library();
  Child child(lib.folder);
  child.ask(kInitialize);
  const std::string line = request(toolCalls().at(call));
  for (auto _ : state) {
    std::string answer = child.ask(line);
    if (answer.find("\"isError\":true") != std::string::npos || answer.empty()) {
      state.SkipWithError(("tool failed: " + answer.substr(0, 300)).c_str());
      break;
    }
  }
  state.counters["peak_MB"] = child.peakBytes() / 1e6;
}

// Every tool once, then the peak memory of the whole session.
void BM_BinarySessionPeak(benchmark::State& state) {
  const Library& lib = library();
  double peak = 0;
  for (auto _ : state) {
    Child child(lib.folder);
    child.ask(kInitialize);
    for (const auto& [name, call] : toolCalls()) child.ask(request(call));
    peak = child.peakBytes();
  }
  state.counters["peak_MB"] = peak / 1e6;
}

#define VORN_TOOL_BENCH(name)                                                          \
  BENCHMARK_CAPTURE(BM_InProcess, name, #name)->Unit(benchmark::kMillisecond);         \
  BENCHMARK_CAPTURE(BM_Binary, name, #name)->Unit(benchmark::kMillisecond)

VORN_TOOL_BENCH(meetings_list);
VORN_TOOL_BENCH(meetings_list_100);
VORN_TOOL_BENCH(search_rare);
VORN_TOOL_BENCH(search_common);
VORN_TOOL_BENCH(meeting_get);
VORN_TOOL_BENCH(meeting_export);
VORN_TOOL_BENCH(people_list);
VORN_TOOL_BENCH(transcript_get);
VORN_TOOL_BENCH(action_items_list);
BENCHMARK(BM_SpawnBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BinaryStartup)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BinarySessionPeak)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
