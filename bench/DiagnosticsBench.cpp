// Writing a diagnostics-sized archive: two full rolling logs (10,485,760 bytes of JSON
// lines each), 12 crash reports of about 1 MB and a 20,000-line system-log slice, with
// ZipArchive::write and, on the same files, with `zip -q -r` (Info-ZIP's zip, from
// Debian's zip package, which scripts/install-deps installs). Both deflate at zlib's
// default level, so the times compare the writers, not the compression levels.
// BM_DiagnosticsExport runs the whole export on the same logs and reports (read from
// disk, as the export does) with the slice made from 20,000 entries of a fake system log.
//
//   ./bench/vorn-bench-diagnostics
// The archive sizes are reported as counters (archive_bytes). Peak memory (peak_rss_kb) is
// zip's own, measured by /usr/bin/time, and for the export the process's high-water mark,
// which is the export's alone when it runs by itself:
//   ./bench/vorn-bench-diagnostics --benchmark_filter=Export

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Diagnostics/DiagnosticsBundle.hpp"
#include "Diagnostics/ZipArchive.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeSystemLogStore.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

constexpr std::size_t kLogBytes = 10485760;
constexpr int kCrashReports = 12;
constexpr std::size_t kCrashReportBytes = 1000000;
constexpr int kSliceLines = 20000;

const char* const kLevels[] = {"info", "notice", "warning", "error", "debug"};
const char* const kEvents[] = {"segment.rotated", "capture.levels", "transcript.saved", "engine.chunk",
                               "summary.generate.done", "download.progress", "meeting.detected",
                               "store.published", "playback.seek", "search.query"};
const char* const kCategories[] = {"capture", "engines", "persistence", "summary", "models", "ui"};

std::string hex(std::mt19937_64& random, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < digits; ++i) out += kDigits[random() & 15];
  return out;
}

// One line of the program's own log: fixed keys, varying times, ids and figures.
std::string logLine(std::mt19937_64& random, long long& ms) {
  ms += static_cast<long long>(random() % 900);
  char time[64];
  std::snprintf(time, sizeof time, "2025-03-07T%02lld:%02lld:%02lld.%03lldZ", (ms / 3600000) % 24,
                (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
  return std::string(R"({"ts":")") + time + R"(","level":")" + kLevels[random() % 5] + R"(","cat":")" +
         kCategories[random() % 6] + R"(","meeting":")" + hex(random, 8) + R"(","event":")" + kEvents[random() % 10] +
         R"(","meta":{"bytes":)" + std::to_string(random() % 10000000) + R"(,"ms":)" +
         std::to_string(random() % 100000 / 100.0) + R"(,"count":)" + std::to_string(random() % 500) + "}}\n";
}

std::string logOf(std::size_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  long long ms = 0;
  std::string text;
  while (text.size() < bytes) text += logLine(random, ms);
  text.resize(bytes);
  return text;
}

// A crash report: a JSON header line, then threads of frames with addresses.
std::string crashReport(unsigned seed) {
  std::mt19937_64 random(seed);
  std::string text = R"({"app_name":"Vorn","bug_type":"309","timestamp":"2025-03-07 09:05:03.00 +0800"})" "\n";
  for (int thread = 0; text.size() < kCrashReportBytes; ++thread) {
    text += "Thread " + std::to_string(thread) + ":\n";
    for (int frame = 0; frame < 40; ++frame) {
      text += std::to_string(frame) + "   VornCore   0x0000" + hex(random, 12) + " vorn::" +
              kEvents[random() % 10] + " + " + std::to_string(random() % 4000) + "\n";
    }
  }
  return text;
}

// The files on disk; their bytes are read into entries only for the writer's benchmark,
// so a run of the export alone holds nothing of them before it starts.
struct Fixture {
  fs::path folder;
  std::vector<std::string> paths;  // relative to `folder`
  std::string slice;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "vorn-bench-zip-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    auto add = [&](const std::string& path, const std::string& data) {
      fs::path file = folder / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << data;
      paths.push_back(path);
    };
    add("Vorn-diagnostics/logs/vorn.jsonl", logOf(kLogBytes, 1));
    add("Vorn-diagnostics/logs/vorn.1.jsonl", logOf(kLogBytes, 2));
    for (int i = 0; i < kCrashReports; ++i) {
      add("Vorn-diagnostics/crashes/Vorn-2025-03-0" + std::to_string(i % 7 + 1) + "-" + std::to_string(i) + ".ips",
          crashReport(100 + static_cast<unsigned>(i)));
    }
    std::mt19937_64 random(3);
    long long ms = 0;
    for (int i = 0; i < kSliceLines; ++i) slice += logLine(random, ms);
    add("Vorn-diagnostics/unified-log.jsonl", slice);
  }
  ~Fixture() { fs::remove_all(folder); }

  const std::vector<ZipArchive::Entry>& entries() {
    if (entries_.empty()) {
      const Date now = Date::now();
      for (const std::string& path : paths) {
        std::ifstream in(folder / path, std::ios::binary);
        entries_.push_back({path, std::string(std::istreambuf_iterator<char>(in), {}), now});
      }
    }
    return entries_;
  }

 private:
  std::vector<ZipArchive::Entry> entries_;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

std::int64_t inputBytes() {
  std::int64_t total = 0;
  for (const std::string& path : fixture().paths) {
    total += static_cast<std::int64_t>(fs::file_size(fixture().folder / path));
  }
  return total;
}

void BM_ZipArchiveWrite(benchmark::State& state) {
  const fs::path archive = fixture().folder / "vorn.zip";
  const auto& entries = fixture().entries();
  for (auto _ : state) ZipArchive::write(entries, archive);
  state.SetBytesProcessed(state.iterations() * inputBytes());
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
}
BENCHMARK(BM_ZipArchiveWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ZipCommand(benchmark::State& state) {
  const fs::path archive = fixture().folder / "zip.zip";
  const fs::path rss = fixture().folder / "zip.rss";
  const std::string command = "cd '" + fixture().folder.string() + "' && /usr/bin/time -f %M -o zip.rss zip -q -r zip.zip Vorn-diagnostics";
  if (std::system("command -v zip >/dev/null && test -x /usr/bin/time") != 0) {
    state.SkipWithError("zip or /usr/bin/time is not installed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(archive);  // zip would update an existing archive
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("zip failed");
  }
  state.SetBytesProcessed(state.iterations() * inputBytes());
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
  double kilobytes = 0;
  std::ifstream(rss) >> kilobytes;
  state.counters["peak_rss_kb"] = kilobytes;
}
BENCHMARK(BM_ZipCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiagnosticsExport(benchmark::State& state) {
  const fs::path root = fixture().folder / "Vorn-diagnostics";
  const fs::path archive = fixture().folder / "export.zip";
  auto store = std::make_shared<FakeSystemLogStore>();
  for (int i = 0; i < kSliceLines; ++i) {
    store->entries.push_back({SystemLogEntry::Kind::logMessage, SystemLogEntry::Level::notice,
                              std::chrono::system_clock::now(), "persistence", "Vorn", VornLog::subsystem(),
                              "segment.rotated meeting=1A2B3C4D index=" + std::to_string(i) + " path=/tmp/a.caf"});
  }
  ScopedSystemLogStore scope(store);
  VornLog::configure(LogConfiguration{LogHost::cli, false, false, fixture().folder / "logs", 1 << 20});  // quiet
  const DiagnosticsBundle::Options options({root / "logs/vorn.jsonl", root / "logs/vorn.1.jsonl"}, {root / "crashes"},
                                           fixture().folder / "models", {}, true, 24, 20);
  for (auto _ : state) {
    const DiagnosticsBundle::Report report = DiagnosticsBundle::exportTo(archive, options, Date::now());
    if (report.entries.size() != 17) state.SkipWithError("the export left something out");
  }
  state.SetBytesProcessed(state.iterations() * inputBytes());
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(archive));
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kb"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_DiagnosticsExport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
