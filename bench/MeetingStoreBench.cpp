// The meeting store on a large library: its construction beside the bare SELECT it loads
// the list with, on the same connection pool, and the grouped list the library screen
// asks for on every redraw (one frame is 16 ms).
//
// The library is the one in $VORN_BENCH_LIBRARY (make one with vorn-make-library; it must
// be writable, since construction runs the launch repair), else a 10,000-meeting synthetic
// library built into a temporary folder first.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "Database/AppDatabase.hpp"
#include "Stores/MeetingGrouping.hpp"
#include "Stores/MeetingStore.hpp"
#include "BenchLibrary.hpp"

namespace {

using namespace vorn;

std::filesystem::path libraryFolder() {
  bench::SyntheticLibraryOptions options;
  options.meetings = 10'000;
  options.utterancesPerMeeting = 10;
  return bench::benchLibrary("vorn-bench-store", options);
}

const AppDatabase& library() {
  static const AppDatabase db = AppDatabase::onDisk(libraryFolder());
  return db;
}

// Launch repair, then the list of every meeting, decoded.
void BM_StoreConstruction(benchmark::State& state) {
  const AppDatabase& db = library();
  std::size_t meetings = 0;
  for (auto _ : state) {
    auto store = MeetingStore::make(db, *db.directory / "sessions");
    meetings = store->meetings.value().size();
    benchmark::DoNotOptimize(store);
  }
  state.counters["meetings"] = static_cast<double>(meetings);
}
BENCHMARK(BM_StoreConstruction)->Unit(benchmark::kMillisecond);

// The list alone, decoded into meetings.
void BM_FetchAllMeetings(benchmark::State& state) {
  const AppDatabase& db = library();
  for (auto _ : state) benchmark::DoNotOptimize(db.fetchAllMeetings());
}
BENCHMARK(BM_FetchAllMeetings)->Unit(benchmark::kMillisecond);

// The same SELECT on the same pool, every column of every row read as a bare value.
void BM_RawSelect(benchmark::State& state) {
  const AppDatabase& db = library();
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.writer->read([](Connection& c) {
      std::size_t n = 0;
      c.cachedStatement("SELECT * FROM meetings ORDER BY created_at DESC, id DESC").forEachRow({}, [&](const Row& row) {
        for (int i = 0; i < row.columnCount(); ++i) benchmark::DoNotOptimize(row.value(i));
        ++n;
      });
      return n;
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RawSelect)->Unit(benchmark::kMillisecond);

const std::shared_ptr<MeetingStore>& store() {
  static const auto s = MeetingStore::make(library(), *library().directory / "sessions");
  return s;
}

// The library screen's list of one tab, against the real current instant.
void BM_GroupedMeetings(benchmark::State& state) {
  const auto tab = static_cast<LibraryTab>(state.range(0));
  std::size_t sections = 0;
  for (auto _ : state) {
    auto grouped = store()->groupedMeetings(tab);
    sections = grouped.size();
    benchmark::DoNotOptimize(grouped);
  }
  state.SetLabel(std::string(rawValue(tab)));
  state.counters["sections"] = static_cast<double>(sections);
}
BENCHMARK(BM_GroupedMeetings)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

// Every meeting within the last two days: each needs its own calendar day, the most
// calendar work a list can ask for.
std::vector<Meeting> recentMeetings(Date now) {
  std::vector<Meeting> meetings = store()->meetings.value();
  for (std::size_t i = 0; i < meetings.size(); ++i) {
    meetings[i].createdAt = now.addingSeconds(-2.0 * 86400.0 * static_cast<double>(i) / meetings.size());
  }
  return meetings;
}

void BM_GroupMeetingsAllRecent(benchmark::State& state) {
  const Date now = Date::now();
  const auto meetings = recentMeetings(now);
  const auto calendar = userCalendar();
  for (auto _ : state) benchmark::DoNotOptimize(groupMeetings(meetings, LibraryTab::all, now, *calendar));
}
BENCHMARK(BM_GroupMeetingsAllRecent)->Unit(benchmark::kMillisecond);

// For comparison: the date group of each meeting computed on its own.
void BM_DateGroupPerMeeting(benchmark::State& state) {
  const Date now = Date::now();
  const auto meetings = recentMeetings(now);
  const auto calendar = userCalendar();
  for (auto _ : state) {
    for (const Meeting& m : meetings) benchmark::DoNotOptimize(meetingDateGroup(m.createdAt, now, *calendar));
  }
}
BENCHMARK(BM_DateGroupPerMeeting)->Unit(benchmark::kMillisecond);

}  // namespace
