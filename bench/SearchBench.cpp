// Library search against the raw FTS5 query it runs, on the same library and connection
// pool. The library is the one in $VORN_BENCH_LIBRARY (make one with vorn-make-library),
// else a 1,000-meeting synthetic library built into a temporary folder first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "Infra/Database/AppDatabase.hpp"
#include "Infra/Database/VornSearch.hpp"
#include "SyntheticLibrary.hpp"

namespace {

using vorn::AppDatabase;

AppDatabase openLibrary() {
  if (const char* dir = std::getenv("VORN_BENCH_LIBRARY")) return AppDatabase::readOnly(std::filesystem::path(dir));
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-search-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  std::cerr << "building a 1,000-meeting library in " << dir << " (set VORN_BENCH_LIBRARY to use another)\n";
  {
    AppDatabase db = AppDatabase::onDisk(dir);
    db.writer->writeWithoutTransaction([](vorn::Connection& c) { c.execute("PRAGMA synchronous = OFF"); });
    vorn::bench::buildSyntheticLibrary(db, {.meetings = 1000});
  }
  return AppDatabase::readOnly(dir);
}

const AppDatabase& library() {
  static const AppDatabase db = openLibrary();
  return db;
}

void BM_Search(benchmark::State& state, const char* word) {
  const AppDatabase& db = library();
  std::size_t meetings = 0, hits = 0;
  for (auto _ : state) {
    auto results = db.search(word);
    meetings = results.size();
    hits = 0;
    for (const auto& r : results) hits += r.hits.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["meetings"] = static_cast<double>(meetings);
  state.counters["hits"] = static_cast<double>(hits);
}

// The statement search() starts with, reading the same columns, and nothing else.
void BM_RawMatch(benchmark::State& state, const char* word) {
  const AppDatabase& db = library();
  std::string pattern = *vorn::VornSearch::matchPattern(word);
  std::size_t rows = 0;
  for (auto _ : state) {
    rows = db.writer->read([&](vorn::Connection& c) {
      std::size_t n = 0;
      c.cachedStatement(
           "SELECT kind, meeting_id, ref_id, time_ms, text\n"
           "FROM search_index WHERE search_index MATCH ? ORDER BY rank")
          .forEachRow({pattern}, [&](const vorn::Row& row) {
            auto text = row.at<std::optional<std::string>>(4);
            benchmark::DoNotOptimize(text);
            ++n;
          });
      return n;
    });
  }
  state.counters["rows"] = static_cast<double>(rows);
}

BENCHMARK_CAPTURE(BM_Search, rare, vorn::bench::kRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatch, rare, vorn::bench::kRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, common, vorn::bench::kCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatch, common, vorn::bench::kCommonWord)->Unit(benchmark::kMillisecond);

}  // namespace
