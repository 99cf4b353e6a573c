// Library search against the raw FTS5 query it runs, on the same library and connection
// pool. The library is the one in $VORN_BENCH_LIBRARY (make one with vorn-make-library),
// else a 1,000-meeting synthetic library built into a temporary folder first.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "Database/AppDatabase.hpp"
#include "Database/VornSearch.hpp"
#include "Database/VornTokenizer.hpp"
#include "BenchLibrary.hpp"

namespace {

using vorn::AppDatabase;

AppDatabase openLibrary() {
  vorn::bench::SyntheticLibraryOptions options;
  options.meetings = 1000;
  return AppDatabase::readOnly(vorn::bench::benchLibrary("vorn-bench-search", options));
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

int countToken(void* count, int, const char*, int, int, int) {
  ++*static_cast<int*>(count);
  return 0;
}

// The tokenizer alone, as it runs for every indexed text and every query.
void BM_Tokenize(benchmark::State& state, const char* text) {
  std::string input;
  while (input.size() < 2000) input += text;
  int tokens = 0;
  for (auto _ : state) {
    tokens = 0;
    vorn::VornTokenizer::tokenize(&tokens, 0, input.data(), static_cast<int>(input.size()), countToken);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["tokens"] = tokens;
}

BENCHMARK_CAPTURE(BM_Tokenize, english, "We reviewed the Q3 budget, MEETING-notes and next steps. ");
BENCHMARK_CAPTURE(BM_Tokenize, chinese, "我們討論了第三季度的預算和下一步計劃，會議記錄已更新。");
BENCHMARK_CAPTURE(BM_Tokenize, accented, "Réunion budgétaire: décisions prêtes für Übermorgen. ");

BENCHMARK_CAPTURE(BM_Search, rare, vorn::bench::kRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatch, rare, vorn::bench::kRareWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Search, common, vorn::bench::kCommonWord)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RawMatch, common, vorn::bench::kCommonWord)->Unit(benchmark::kMillisecond);

}  // namespace
