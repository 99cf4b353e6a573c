// Deleting one meeting from a large library, the whole deleteMeeting (intent, rows,
// checkpoint), with the write lock held all along: as the application opens the library
// (with the index on utterances(speaker_id)) and as before it had that index. Each
// iteration deletes the next newest meeting.
//
// The library is copied first, never written: $VORN_BENCH_LIBRARY (for the figures, the
// 10,000-meeting library of `vorn-make-library DIR`), else a 1,000-meeting synthetic
// library built into a temporary folder. Counters: the slowest deletion, and the database
// size before and after the application's opening added the index.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Database/DatabasePool.hpp"
#include "BenchLibrary.hpp"

namespace {

using namespace vorn;
namespace fs = std::filesystem;

using bench::temporaryFolder;

const fs::path& sourceLibrary() {
  static const fs::path folder = [] {
    bench::SyntheticLibraryOptions options;
    options.meetings = 1'000;
    return bench::benchLibrary("vorn-bench-deletion-source", options);
  }();
  return folder;
}

// The database's size as SQLite counts it (pages in use or free, the log folded in).
double databaseMB(const fs::path& folder) {
  DatabasePool pool((folder / AppDatabase::databaseFileName).string(), AppDatabase::configuration());
  pool.writeWithoutTransaction([](Connection& c) { c.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
  auto bytes = pool.read([](Connection& c) {
    return *c.fetchOne<std::int64_t>("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size");
  });
  return static_cast<double>(bytes) / 1e6;
}

// A copy of the source library, the database file and its log; the source is only read.
fs::path copyOfLibrary() {
  fs::path copy = temporaryFolder("vorn-bench-deletion");
  for (const char* suffix : {"", "-wal"}) {
    fs::path file = sourceLibrary() / (std::string(AppDatabase::databaseFileName) + suffix);
    if (fs::exists(file)) fs::copy_file(file, copy / file.filename());
  }
  return copy;
}

void BM_DeleteMeeting(benchmark::State& state, bool speakerIndex) {
  const fs::path folder = copyOfLibrary();
  const double beforeMB = databaseMB(folder);
  double openedMB = 0, slowest = 0;
  std::size_t meetingCount = 0;
  {
    AppDatabase db = AppDatabase::onDisk(folder);
    if (!speakerIndex)
      db.writer->write([](Connection& c) { c.execute("DROP INDEX index_utterances_on_speaker_id"); });
    openedMB = databaseMB(folder);
    const std::vector<Meeting> meetings = db.fetchAllMeetings();
    meetingCount = meetings.size();
    std::size_t next = 0;
    for (auto _ : state) {
      if (next == meetings.size()) {
        state.SkipWithError("no meeting left to delete");
        break;
      }
      auto started = std::chrono::steady_clock::now();
      db.deleteMeeting(meetings[next++].id);
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      slowest = std::max(slowest, seconds);
      state.SetIterationTime(seconds);
    }
  }
  state.counters["slowest_ms"] = slowest * 1e3;
  state.counters["db_MB_before"] = beforeMB;
  state.counters["db_MB_opened"] = openedMB;
  state.counters["meetings"] = static_cast<double>(meetingCount);
  std::error_code ignored;
  fs::remove_all(folder, ignored);  // now: a copy of a large library is large
}

BENCHMARK_CAPTURE(BM_DeleteMeeting, with_speaker_index, true)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK_CAPTURE(BM_DeleteMeeting, without_speaker_index, false)
    ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
