// Choosing a meeting's lexicon terms on a long meeting: 3,000 utterances of about 30 words
// (10 % recognised below 0.6 confidence), 500 entries with 2 aliases each, limit 50;
// beside it, `grep -F -c -f` with the same 1,500 surfaces and aliases over the joined text
// (GNU grep, on every Debian machine). And learning from one edit of two 400-character
// texts that differ in 3 places.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Engines/Lexicon/LexiconLearning.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "Stores/LexiconStore.hpp"

namespace {

using namespace vorn;

// The index (i * 7 + w * 5) % 24 in Fixture relies on there being exactly 24 words. Neither step
// shares a factor with 24, so 24 words in a row take different indices.
const char* const kWords[] = {"we",      "should", "ship",   "the",    "release", "on",     "friday", "预算",
                              "需要",    "再",     "确认",   "roadmap", "review",  "customer", "feedback", "next",
                              "quarter", "会议",   "结论",   "好的",   "budget",  "team",   "北京",   "launch"};

// The number keeps names unique although the stems repeat after eight: 1 gives Vornix1 and 9 gives
// Vornix9.
std::string entryName(int i) {
  static const char* const stems[] = {"Acme", "Vornix", "Zephyr", "Quanta", "Helio", "Nimbus", "Orbit", "Pixel"};
  return std::string(stems[i % 8]) + std::to_string(i);
}

// Holds matching input for both sides of the comparison: entries in db and a transcript for the
// store, patterns and joined for grep. The transcript stays in memory and is not saved to db.
struct Fixture {
  AppDatabase db = AppDatabase::inMemory();
  UUID meeting = UUID::random();
  Transcript transcript;
  std::vector<std::string> patterns;
  std::string joined;

  Fixture() {
    Meeting m;
    m.id = meeting;
    m.title = "Planning";
    db.insertMeeting(m);
    for (int i = 0; i < 500; ++i) {
      const std::string surface = entryName(i);
      // Entry 0 is Acme0 with the aliases xAcme0 and Acme0o. The upsert below runs once per alias
      // under the same surface, so 500 entries take 1,000 calls.
      const std::string aliases[] = {"x" + surface, surface + "o"};
      for (const auto& alias : aliases)
        db.upsertLexiconEntry(surface, alias, std::nullopt, LexiconSource::manual, LexiconScope(), i % 50 == 0, Date::now());
      patterns.push_back(surface);
      patterns.insert(patterns.end(), std::begin(aliases), std::end(aliases));
    }
    for (int i = 0; i < 3000; ++i) {
      Utterance u;
      u.id = UUID::random();
      for (int w = 0; w < 30; ++w) {
        // One line in twenty names an entry; every tenth word is unsure.
        std::string text = (w == 7 && i % 20 == 0) ? entryName(i % 700) : kWords[(i * 7 + w * 5) % 24];
        if (!u.rawText.empty()) u.rawText += ' ';
        u.rawText += text;
        // Words 3, 13 and 23 get 0.4, so a name at word 7 keeps 0.9. Times restart at 0 in each
        // utterance.
        u.words.push_back(Word{UUID::random(), text, w * 300, w * 300 + 250, w % 10 == 3 ? 0.4 : 0.9});
      }
      if (!joined.empty()) joined += '\n';
      joined += u.rawText;
      transcript.utterances.push_back(std::move(u));
    }
  }
};

void BM_SelectedEntries3000Utterances500Entries(benchmark::State& state) {
  Fixture f;
  LexiconStore store(f.db, std::make_shared<FakeUserDefaults>());
  std::size_t chosen = 0;
  for (auto _ : state) chosen = store.selectedEntries(f.meeting, &f.transcript, 50).size();
  state.counters["chosen"] = static_cast<double>(chosen);
}
BENCHMARK(BM_SelectedEntries3000Utterances500Entries)->Unit(benchmark::kMillisecond);

void BM_GrepFixedStrings1500PatternsSameText(benchmark::State& state) {
  Fixture f;
  // mkdtemp writes the chosen name over the X's, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-select-XXXXXX").string();
  const std::filesystem::path folder = mkdtemp(pattern.data());
  {
    // Leaving the block closes this stream and flushes the patterns before grep reads them.
    std::ofstream patterns(folder / "patterns.txt");
    for (const auto& p : f.patterns) patterns << p << '\n';
    std::ofstream(folder / "text.txt") << f.joined;
  }
  const std::string command = "grep -F -c -f '" + (folder / "patterns.txt").string() + "' '" +
                              (folder / "text.txt").string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) == -1) state.SkipWithError("grep could not run");
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_GrepFixedStrings1500PatternsSameText)->Unit(benchmark::kMillisecond);

void BM_LearnFromTwo400CharacterTextsWith3Edits(benchmark::State& state) {
  std::string base;
  while (base.size() < 400) base += "we should review the plan with the customer ";
  base.resize(400);
  // Replacements of equal length keep later offsets in place. The sentence has 44 characters, so
  // the searches land at 21, 167 and 318, and both texts stay at 400.
  std::string oldText = base, newText = base;
  // Three one-letter corrections, far apart, so the edits form exactly 3 diff blocks.
  newText.replace(newText.find("plan", 0), 4, "plam");
  newText.replace(newText.find("customer", 150), 8, "kustomer");
  newText.replace(newText.find("review", 300), 6, "reviev");
  std::size_t found = 0;
  for (auto _ : state) found = LexiconLearning::candidates(oldText, newText, false).size();
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_LearnFromTwo400CharacterTextsWith3Edits)->Unit(benchmark::kMicrosecond);

}  // namespace
