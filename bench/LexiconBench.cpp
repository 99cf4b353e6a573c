// The lexicon's heavy paths: replacing an alias across a long meeting on disk (against the
// same lines edited one by one), counting it, and computing readings of names (against
// ICU's own command-line transform, `uconv` from the icu-devtools package, on the same
// list; the uconv benchmark is skipped where uconv is not installed).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Models/Lexicon/LexiconReading.hpp"

namespace {

using namespace vorn;

constexpr int kUtterances = 3000;
constexpr int kEvery = 10;  // one line in ten holds the alias: 300 lines

std::filesystem::path makeFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-lexicon-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A meeting of 3,000 lines of about a dozen words, 300 of which name "akme".
struct Library {
  std::filesystem::path folder = makeFolder();
  AppDatabase db = AppDatabase::onDisk(folder);
  UUID meeting = UUID::random();
  std::vector<UUID> aliasLines;

  Library() {
    Meeting m;
    m.id = meeting;
    m.title = "Quarterly planning";
    m.startedAt = m.createdAt = Date::now();
    db.insertMeeting(m);
    Speaker s{UUID::random(), "Li", false, 0, 0, std::nullopt, std::nullopt};
    Transcript t{{s}, {}};
    for (int i = 0; i < kUtterances; ++i) {
      Utterance u;
      u.id = UUID::random();
      u.speakerID = s.id;
      u.startMs = i * 3600;
      u.endMs = u.startMs + 3400;
      u.asrConfidence = 0.9;
      u.rawText = "we should review the 预算 with the customer before the next quarter starts " + std::to_string(i);
      if (i % kEvery == 0) u.rawText += " akme said so";
      t.utterances.push_back(std::move(u));
    }
    db.saveTranscript(t, meeting);
    const Transcript saved = *db.loadTranscript(meeting);
    for (const auto& u : saved.utterances)
      if (u.rawText.find("akme") != std::string::npos) aliasLines.push_back(u.id);
  }
  ~Library() {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
};

// Alternates akme → Acme and back, so every iteration changes the same 300 lines.
void BM_ReplaceAliasIn300Of3000Lines(benchmark::State& state) {
  Library library;
  bool forward = true;
  std::int64_t changed = 0;
  for (auto _ : state) {
    changed = forward ? library.db.replaceLexiconOccurrences(library.meeting, "akme", "Acme", Date::now())
                      : library.db.replaceLexiconOccurrences(library.meeting, "Acme", "akme", Date::now());
    forward = !forward;
  }
  state.counters["lines"] = static_cast<double>(changed);
}
BENCHMARK(BM_ReplaceAliasIn300Of3000Lines)->Unit(benchmark::kMillisecond);

// The same 300 changes as single edits, one transaction each.
void BM_Edit300LinesOneByOne(benchmark::State& state) {
  Library library;
  bool forward = true;
  for (auto _ : state) {
    for (std::size_t i = 0; i < library.aliasLines.size(); ++i) {
      const std::string tail = forward ? " Acme said so" : " akme said so";
      library.db.editUtterance(library.meeting, library.aliasLines[i],
                               "we should review the 预算 with the customer before the next quarter starts " +
                                   std::to_string(i * kEvery) + tail);
    }
    forward = !forward;
  }
  state.counters["lines"] = static_cast<double>(library.aliasLines.size());
}
BENCHMARK(BM_Edit300LinesOneByOne)->Unit(benchmark::kMillisecond);

void BM_CountAliasIn3000Lines(benchmark::State& state) {
  Library library;
  std::int64_t count = 0;
  for (auto _ : state) count = library.db.countLexiconOccurrences(library.meeting, "akme", std::string("Acme"));
  state.counters["lines"] = static_cast<double>(count);
}
BENCHMARK(BM_CountAliasIn3000Lines)->Unit(benchmark::kMillisecond);

// 100,000 names, half Chinese (two or three Han characters), half Latin ("Tanaka Okafor").
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    const char* surnames[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "马", "朱", "胡", "郭"};
    const char* given[] = {"伟", "芳", "娜", "秀英", "敏", "静", "丽", "强", "磊", "军", "洋", "勇", "艳", "杰", "娟", "涛",
                           "明", "超", "秀兰", "霞", "平", "刚", "桂英", "晓", "重", "长", "乐", "行"};
    const char* syllables[] = {"ka", "to", "ri", "na", "mo", "le", "sa", "vi", "de", "ro", "lu", "gen", "mar", "son", "ber", "ty"};
    std::vector<std::string> out;
    out.reserve(100'000);
    for (int i = 0; i < 50'000; ++i) {
      out.push_back(std::string(surnames[i % 16]) + given[(i / 16) % 28] + (i % 3 ? given[(i / 7) % 28] : ""));
      std::string first = std::string(syllables[i % 16]) + syllables[(i / 16) % 16];
      std::string last = std::string(syllables[(i / 3) % 16]) + syllables[(i / 11) % 16] + syllables[(i / 5) % 16];
      first[0] = static_cast<char>(first[0] - 'a' + 'A');
      last[0] = static_cast<char>(last[0] - 'a' + 'A');
      out.push_back(first + " " + last);
    }
    return out;
  }();
  return list;
}

void BM_ReadingOf100kNames(benchmark::State& state) {
  const auto& list = names();
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& name : list) bytes += LexiconReading::of(name).size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadingOf100kNames)->Unit(benchmark::kMillisecond);

// The same list through `uconv` as one process over a file of one name per line; the
// reading keeps only letters and digits, which uconv's transform leaves to a filter, so
// its output is larger but its transform work is the same.
void BM_UconvReadingOf100kNames(benchmark::State& state) {
  if (std::system("command -v uconv >/dev/null 2>&1") != 0) {
    state.SkipWithError("uconv is not installed (apt-get install icu-devtools)");
    return;
  }
  const std::filesystem::path folder = makeFolder();
  {
    std::ofstream out(folder / "names.txt");
    for (const auto& name : names()) out << name << '\n';
  }
  const std::string command = "uconv -x '::Han-Latin; ::NFD; ::[:Nonspacing Mark:] Remove; ::NFC; ::Lower;' < '" +
                              (folder / "names.txt").string() + "' > '" + (folder / "readings.txt").string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("uconv failed");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_UconvReadingOf100kNames)->Unit(benchmark::kMillisecond);

}  // namespace
