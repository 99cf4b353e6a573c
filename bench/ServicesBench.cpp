// The cost of the small services where callers use them in bulk: a localized text looked
// up (translated and not), the normaliser over an hour of transcript, the grounding
// search of summary phrases in it, and the folder measure over a sessions-like tree.
// Run: ./bench/vorn-bench-services
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Storage/StorageStats.hpp"
#include "Infra/Text/EvalText.hpp"
#include "Platform/Fake/FakeLocale.hpp"

namespace vorn {
namespace {

void L10nTranslated(benchmark::State& state) {
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  for (auto _ : state) benchmark::DoNotOptimize(VornCoreL10n::string("Speaker %lld", {3}));
}
BENCHMARK(L10nTranslated);

void L10nUntranslated(benchmark::State& state) {
  FakeLocale german("de_DE");
  ScopedLocale scoped(german);
  for (auto _ : state) benchmark::DoNotOptimize(VornCoreL10n::string("Today"));
}
BENCHMARK(L10nUntranslated);

// About an hour of mixed speech: ~18,000 characters.
std::string transcriptText() {
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text += "我们讨论了Q" + std::to_string(i % 4 + 1) + "的roadmap，[笑声] 还有 don't forget 2024年的预算（草案）。";
  }
  return text;
}

void NormalizeMixedHour(benchmark::State& state) {
  std::string text = transcriptText();
  for (auto _ : state) benchmark::DoNotOptimize(EvalText::normalizeMixed(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(NormalizeMixedHour)->Unit(benchmark::kMillisecond);

void GroundHundredPhrases(benchmark::State& state) {
  EvalText::Tokens transcript = EvalText::normalizeMixed(transcriptText());
  EvalText::Tokens phrase = EvalText::normalizeMixed("2024年的预算草案已经通过");  // absent: worst case
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(EvalText::containsSubsequence(transcript, phrase));
  }
}
BENCHMARK(GroundHundredPhrases)->Unit(benchmark::kMillisecond);

void FolderMeasure(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  std::filesystem::path root = mkdtemp(pattern.data());
  for (int session = 0; session < 100; ++session) {
    std::filesystem::path audio = root / ("S" + std::to_string(session)) / "audio";
    std::filesystem::create_directories(audio);
    for (int segment = 0; segment < 20; ++segment) {
      std::ofstream(audio / ("track-mic-" + std::to_string(segment) + ".caf")) << "x";
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(StorageStats::size(root));
  state.counters["entries"] = 100 * 21 + 100;
  std::filesystem::remove_all(root);
}
BENCHMARK(FolderMeasure)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
