// Echo marking and text similarity on a two-hour call: about 2,000 lines per side, lines
// of 2 to 5 seconds, a quarter of the user's lines picked up from the loudspeaker.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Engines/EchoDeduper.hpp"
#include "Engines/KaraokeAlignment.hpp"
#include "Engines/TextSimilarity.hpp"

namespace vorn {
namespace {

// Both word lists are small, so unrelated sentences often share words and differ from each other
// only in part.
const std::vector<std::string> kWords = {"we",     "should", "ship",    "the",    "release", "on",      "friday",
                                         "budget", "is",     "approved", "next",   "quarter", "customer", "feedback",
                                         "design", "review", "meeting",  "notes",  "action",  "items",    "owner"};
const std::vector<std::string> kChinese = {"我们", "下周", "发布", "预算", "已经", "批准", "客户", "反馈", "设计", "评审"};

// Joins 6 to 15 random words: English ones with spaces, Chinese ones with nothing between them, so
// a Chinese line offers no word boundaries to split on.
std::string sentence(std::mt19937& random, bool chinese) {
  std::string text;
  int words = 6 + static_cast<int>(random() % 10);
  for (int i = 0; i < words; ++i) {
    if (chinese) {
      text += kChinese[random() % kChinese.size()];
    } else {
      if (i) text += ' ';
      text += kWords[random() % kWords.size()];
    }
  }
  return text + (chinese ? "。" : ".");
}

// Builds 2,000 exchanges, the other side's line at each even index and the user's at the odd index
// after it; BM_SimilarityAllPairsSample relies on that order. The fixed seed repeats the texts and
// times from run to run, though the ids differ.
Transcript twoHourCall(bool chinese) {
  std::mt19937 random(42);
  Speaker me;
  me.id = UUID::random();
  me.isMe = true;
  Speaker them;
  them.id = UUID::random();
  Transcript transcript{{me, them}, {}};
  std::int64_t t = 0;
  for (int i = 0; i < 2000; ++i) {
    Utterance remote;
    remote.id = UUID::random();
    remote.speakerID = them.id;
    remote.startMs = t;
    remote.endMs = t + 2000 + static_cast<std::int64_t>(random() % 3000);
    remote.rawText = sentence(random, chinese);
    transcript.utterances.push_back(remote);

    Utterance mine;
    mine.id = UUID::random();
    mine.speakerID = me.id;
    // For a remote line at 0 to 3000 ms, an echo runs from 40 to 3060, overlapping it, while a
    // genuine reply runs from 3100 to 4600. The echo's extra word follows the copied full stop, so
    // the raw texts are never equal.
    if (random() % 4 == 0) {  // the loudspeaker's echo: same time, nearly the same words
      mine.startMs = remote.startMs + 40;
      mine.endMs = remote.endMs + 60;
      mine.rawText = remote.rawText + (chinese ? "啊" : " right");
    } else {
      mine.startMs = remote.endMs + 100;
      mine.endMs = mine.startMs + 1500;
      mine.rawText = sentence(random, chinese);
    }
    transcript.utterances.push_back(mine);
    // The user's line ends last in both cases, so the next remote line starts 200 ms after
    // everything before it: at 3260 or 4800 in the example above.
    t = mine.endMs + 200;
  }
  return transcript;
}

void BM_MarkEchoesTwoHours(benchmark::State& state) {
  Transcript transcript = twoHourCall(state.range(0) != 0);
  std::size_t marked = 0;
  for (auto _ : state) {
    Transcript result = EchoDeduper::markEchoes(transcript);
    // Reset each pass, so the counter reports one pass and not a sum over iterations. About 500 of
    // the 2,000 user lines are planted echoes, the figure to compare it with.
    marked = 0;
    for (const auto& u : result.utterances) marked += u.echoOf.has_value();
    benchmark::DoNotOptimize(result);
  }
  state.counters["marked"] = static_cast<double>(marked);
}
BENCHMARK(BM_MarkEchoesTwoHours)->Arg(0)->Arg(1)->ArgNames({"chinese"})->Unit(benchmark::kMillisecond);

// Every line of one side against every line of the other by text alone: the worst case
// echo marking would meet if every pair passed the time test.
void BM_SimilarityAllPairsSample(benchmark::State& state) {
  Transcript transcript = twoHourCall(false);
  std::vector<std::string> lines;
  // Normalised ahead of the timed loop, so that only the comparisons are measured.
  for (const auto& u : transcript.utterances) lines.push_back(EchoDeduper::normalize(u.rawText));
  // Keeps the first 100 exchanges. Even indices against odd ones then give 100 × 100 pairs, the
  // figure passed to SetItemsProcessed, which must change along with this size.
  lines.resize(200);
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t i = 0; i < lines.size(); i += 2) {
      for (std::size_t j = 1; j < lines.size(); j += 2) sum += TextSimilarity::normalized(lines[i], lines[j]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 100 * 100);
}
BENCHMARK(BM_SimilarityAllPairsSample)->Unit(benchmark::kMillisecond);

void BM_TextSimilarityOneLine(benchmark::State& state) {
  bool chinese = state.range(0) != 0;
  // The two strings differ by a single slip near the end: a dropped "p" in English, a wrong last
  // character in Chinese.
  std::string a = chinese ? "我们下周发布预算已经批准客户反馈设计评审我们下周发布" : "we should ship the release on friday once the budget is approved";
  std::string b = chinese ? "我们下周发布预算已经批准客户反馈设计评审我们下周发部" : "we should ship the release on friday once the budget is aproved";
  for (auto _ : state) benchmark::DoNotOptimize(TextSimilarity::normalized(a, b));
}
BENCHMARK(BM_TextSimilarityOneLine)->Arg(0)->Arg(1)->ArgNames({"chinese"});

void BM_NormalizeOneLine(benchmark::State& state) {
  bool chinese = state.range(0) != 0;
  // Capitals and punctuation, full-width in the Chinese line, give the normaliser something to
  // change.
  std::string text = chinese ? "我们下周发布，预算已经批准！客户反馈：设计评审。" : "We should ship the release on Friday, once the budget is approved!";
  for (auto _ : state) benchmark::DoNotOptimize(EchoDeduper::normalize(text));
}
BENCHMARK(BM_NormalizeOneLine)->Arg(0)->Arg(1)->ArgNames({"chinese"});

void BM_KaraokeTokensOneLine(benchmark::State& state) {
  std::string display = "We should ship the release on Friday, once the budget is approved!";
  std::vector<Word> words;
  // The same twelve words as the display line, but in lower case and without punctuation. "the"
  // occurs twice, so its text alone does not tell which occurrence is meant.
  for (const char* w : {"we", "should", "ship", "the", "release", "on", "friday", "once", "the", "budget", "is", "approved"}) {
    Word word;
    word.id = UUID::random();
    word.text = w;
    words.push_back(word);
  }
  for (auto _ : state) benchmark::DoNotOptimize(KaraokeAlignment::tokens(display, words));
}
BENCHMARK(BM_KaraokeTokensOneLine);

}  // namespace
}  // namespace vorn
