// The cost of one log event on each road through the runtime: filtered out before any
// text is built, mirrored to standard error (sent to /dev/null here), and persisted to
// the rolling file. Run: ./bench/vorn-bench-log
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "Infra/Logging/LogRuntime.hpp"
#include "Infra/Logging/LogText.hpp"
#include "Infra/Logging/VornLog.hpp"

namespace vorn {
namespace {

// The emit and JSON benchmarks share this one event, so their figures can be compared.
LogEvent sampleEvent() {
  return LogEvent{Date::now(),
                  LogLevel::info,
                  LogCategory::persistence,
                  "1A2B3C4D",
                  "transcript.saved",
                  {{"utterances", LogValue::count(42)}, {"ratio", LogValue::ratio(0.25)}, {"ok", true}}};
}

LogConfiguration configuration(bool file, bool mirror, const std::filesystem::path& folder) {
  return LogConfiguration{LogHost::tests, file, mirror, folder, RollingFileLogSink::defaultMaxBytes};
}

// Standard error goes to /dev/null while it lives.
class DiscardStandardError {
 public:
  // The duplicate must be taken before dup2 replaces descriptor 2, or the destructor could not
  // restore it. The /dev/null descriptor can be closed at once because 2 then refers to the same
  // open file.
  DiscardStandardError() : saved_(::dup(2)) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~DiscardStandardError() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  // An owned second descriptor for the original standard error, closed once that is back in place.
  int saved_;
};

// Builds a name and creates nothing. The random number keeps calls apart, as the library may run a
// benchmark function several times to settle its iteration count.
std::filesystem::path scratchFolder() {
  std::random_device device;
  return std::filesystem::temp_directory_path() / ("vorn-bench-log-" + std::to_string(device()));
}

void BM_EmitFilteredOut(benchmark::State& state) {
  LogRuntime runtime(configuration(false, false, "/nonexistent"), "bench");
  const LogEvent event = sampleEvent();
  for (auto _ : state) runtime.emit(event, false);
}
BENCHMARK(BM_EmitFilteredOut);

// The whole call a component makes, metadata included, when no sink wants the event.
void BM_LoggerCallFilteredOut(benchmark::State& state) {
  // This configuration is shared by the whole process, so it is put back after the loop for later
  // benchmarks.
  const LogConfiguration saved = VornLog::configuration();
  VornLog::configure(configuration(false, false, "/nonexistent"));
  for (auto _ : state) VornLog::persistence.debug("transcript.saved", {{"utterances", LogValue::count(42)}, {"ok", true}});
  VornLog::configure(saved);
}
BENCHMARK(BM_LoggerCallFilteredOut);

void BM_EmitMirroredToDiscardedSink(benchmark::State& state) {
  // Declared before the runtime and so destroyed after it: standard error still goes to /dev/null
  // while the runtime ends.
  DiscardStandardError discard;
  LogRuntime runtime(configuration(false, true, "/nonexistent"), "bench");
  const LogEvent event = sampleEvent();
  for (auto _ : state) runtime.emit(event, false);
}
BENCHMARK(BM_EmitMirroredToDiscardedSink);

void BM_EmitPersistedToFile(benchmark::State& state) {
  const std::filesystem::path folder = scratchFolder();
  {
    // The inner block ends the runtime before remove_all takes its folder away.
    LogRuntime runtime(configuration(true, false, folder), "bench");
    const LogEvent event = sampleEvent();
    for (auto _ : state) runtime.emit(event, true);
    // The extra byte counts the newline. The event stays the same, so one length times the
    // iterations gives the total.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(event.jsonLine().size() + 1));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_EmitPersistedToFile);

void BM_JsonLine(benchmark::State& state) {
  const LogEvent event = sampleEvent();
  for (auto _ : state) benchmark::DoNotOptimize(event.jsonLine());
}
BENCHMARK(BM_JsonLine);

void BM_SanitizeASCII(benchmark::State& state) {
  const std::string text(200, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(detail::sanitizeLogText(text));
}
BENCHMARK(BM_SanitizeASCII);

void BM_SanitizeNonASCII(benchmark::State& state) {
  std::string text;
  // 150 characters of three bytes make 450 bytes, against 200 in the ASCII case, so the two times
  // do not compare directly.
  for (int i = 0; i < 150; ++i) text += "\xE4\xBC\x9A";  // 会
  for (auto _ : state) benchmark::DoNotOptimize(detail::sanitizeLogText(text));
}
BENCHMARK(BM_SanitizeNonASCII);

}  // namespace
}  // namespace vorn
