// The summary engine's local work against the library calls it cannot beat by much:
//   - numbered lines and chunk ranges of a three-hour meeting (3,000 utterances of Chinese
//     mixed with English) beside one ICU grapheme pass over the same text;
//   - decoding a 200 KB reply beside nlohmann::json::parse of the same bytes;
//   - materialising a 200 KB board reply beside nlohmann::json::parse of the same bytes.

#include <benchmark/benchmark.h>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "Engines/Board/BoardMaterialize.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/JSON/JsonWriter.hpp"

namespace vorn {
namespace {

const std::vector<std::string> kChinese = {"我们", "下周", "上线", "预算", "已经", "批准", "客户", "反馈",
                                           "设计", "评审", "数据", "指标", "方案", "风险", "排期"};
const std::vector<std::string> kEnglish = {"API", "release", "QA", "roadmap", "OKR", "dashboard", "v2", "latency",
                                           "PR", "sprint"};

// Draws 8 to 23 words, about a quarter of them English with a space on each side, and ends with a
// Chinese full stop. All randomness comes from the caller's generator, so a fixed seed gives the
// same sentences on each run.
std::string mixedSentence(std::mt19937& random) {
  std::string text;
  const int words = 8 + static_cast<int>(random() % 16);
  for (int i = 0; i < words; ++i) {
    if (random() % 4 == 0) {
      text += ' ';
      text += kEnglish[random() % kEnglish.size()];
      text += ' ';
    } else {
      text += kChinese[random() % kChinese.size()];
    }
  }
  return text + "。";
}

struct Meeting {
  std::vector<Utterance> live;
  std::vector<Speaker> speakers;
  std::string joined;  // the numbered lines, as the grapheme baseline reads them
};

// Built on the first call and shared by reference afterwards. The benchmarks call it before their
// timing loops, so building the meeting is not measured.
const Meeting& threeHourMeeting() {
  static const Meeting meeting = [] {
    // The fixed seed repeats the wording and the choice of speakers; the identifiers come from
    // UUID::random() instead.
    std::mt19937 random(7);
    Meeting m;
    for (int s = 0; s < 6; ++s) {
      Speaker speaker;
      speaker.id = UUID::random();
      speaker.name = "发言人 " + std::to_string(s + 1);
      m.speakers.push_back(speaker);
    }
    for (int i = 0; i < 3000; ++i) {
      Utterance u;
      u.id = UUID::random();
      u.speakerID = m.speakers[random() % m.speakers.size()].id;
      // 3,000 lines at 3,600 ms apart make 10,800,000 ms, which is three hours. Each line lasts
      // 3,000 ms, leaving a 600 ms pause.
      u.startMs = static_cast<std::int64_t>(i) * 3600;
      u.endMs = u.startMs + 3000;
      u.rawText = mixedSentence(random);
      m.live.push_back(std::move(u));
    }
    // Made by the same call that BM_NumberedLinesAndChunks times, so the grapheme pass reads the
    // very text that the engine has to measure.
    for (const std::string& line : SummaryEngine::numberedLines(m.live, m.speakers)) {
      m.joined += line;
      m.joined += '\n';
    }
    return m;
  }();
  return meeting;
}

void BM_NumberedLinesAndChunks(benchmark::State& state) {
  const Meeting& m = threeHourMeeting();
  SummaryEngine::Options options{.outputLanguage = "zh",
                                 .chunkBudgetChars = 24000,
                                 .overlapUtterances = 6,
                                 .maxTokens = 16384,
                                 .temperature = 0.3};
  // No model is needed for numbering and chunking, hence the null first argument. Building the
  // engine stays outside the loop.
  const SummaryEngine engine(nullptr, options);
  for (auto _ : state) {
    // Numbering is repeated inside the loop, so each sample is the sum of both steps: making the
    // lines and cutting them into ranges.
    const auto lines = SummaryEngine::numberedLines(m.live, m.speakers);
    benchmark::DoNotOptimize(engine.chunkRanges(lines));
  }
  // Both this benchmark and BM_OneGraphemePass report the size of the joined text, which makes
  // their bytes per second directly comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.joined.size()));
}
BENCHMARK(BM_NumberedLinesAndChunks)->Unit(benchmark::kMicrosecond);

void BM_OneGraphemePass(benchmark::State& state) {
  const Meeting& m = threeHourMeeting();
  UErrorCode status = U_ZERO_ERROR;
  // Created once, because setting up the rules is not part of a pass; the loop only points the
  // iterator at the text again.
  std::unique_ptr<icu::BreakIterator> breaks(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  for (auto _ : state) {
    // ICU calls do nothing when they are handed a status that already holds a failure, so each
    // pass starts from a clean one.
    status = U_ZERO_ERROR;
    // Reads the UTF-8 bytes in place, without a UTF-16 copy of the whole text. The null first
    // argument makes ICU allocate the UText, which utext_close releases at the end of the pass.
    UText* text = utext_openUTF8(nullptr, m.joined.data(), static_cast<int64_t>(m.joined.size()), &status);
    breaks->setText(text, status);
    std::size_t count = 0;
    // Counts boundaries, including the one at offset 0, so the total is one above the number of
    // graphemes: "ab" has boundaries 0, 1 and 2. The count only gives the loop a result that must
    // be kept.
    for (int32_t at = breaks->first(); at != icu::BreakIterator::DONE; at = breaks->next()) ++count;
    utext_close(text);
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.joined.size()));
}
BENCHMARK(BM_OneGraphemePass)->Unit(benchmark::kMicrosecond);

// Callers splice the result into hand-built JSON as a complete value, so it has to bring its own
// quotes and escapes.
std::string quoted(const std::string& text) {
  JsonWriter out;
  out.writeString(text);
  return out.bytes();
}

// A document reply of about 200 KB: many topics of many points, every list filled.
const std::string& largeReply() {
  static const std::string reply = [] {
    std::mt19937 random(11);
    // The reply opens with a Markdown code fence, as chat models often send it, so the engine's
    // parse is timed on fenced input.
    std::string json = "```json\n{\"headline\": " + quoted(mixedSentence(random)) +
                       ", \"overview\": " + quoted(mixedSentence(random)) + ", \"takeaways\": [";
    for (int i = 0; i < 4; ++i) {
      // The std::string wrapper is needed because two character pointers cannot be added. Evidence
      // numbers run from 0 to 2999, on the scale of the 3,000-line meeting.
      json += (i ? ", " : "") + std::string("{\"text\": ") + quoted(mixedSentence(random)) +
              ", \"emphases\": [\"上线\", \"QA\"], \"evidence\": " + std::to_string(random() % 3000) + "}";
    }
    json += "], \"topics\": [";
    // The size is tested before each topic, so the last one carries the text somewhat past 190,000
    // bytes and the closing lists follow. Ranges are adjacent and do not overlap: topic 2 covers
    // 20 to 29.
    for (int t = 0; json.size() < 190'000; ++t) {
      json += (t ? ", " : "") + std::string("{\"title\": ") + quoted(mixedSentence(random)) + ", \"range\": [" +
              std::to_string(t * 10) + ", " + std::to_string(t * 10 + 9) + "], \"groups\": [";
      // Three groups of four points give each topic twelve points.
      for (int g = 0; g < 3; ++g) {
        json += (g ? ", " : "") + std::string("{\"title\": null, \"points\": [");
        for (int p = 0; p < 4; ++p) {
          json += (p ? ", " : "") + std::string("{\"label\": \"要点\", \"text\": ") + quoted(mixedSentence(random)) +
                  ", \"evidence\": " + std::to_string(random() % 3000) + "}";
        }
        json += "]}";
      }
      json += "]}";
    }
    json += "], \"decisions\": [{\"text\": \"预算批准\", \"evidence\": 12}], \"actionItems\": [{\"text\": \"发出方案\", "
            "\"assignee\": \"王晓\", \"due\": null, \"evidence\": 40}], \"openQuestions\": [], \"glossary\": "
            "[{\"term\": \"OKR\", \"definition\": \"目标与关键结果\"}]}\n```";
    return json;
  }();
  return reply;
}

void BM_ParseReply(benchmark::State& state) {
  const std::string& reply = largeReply();
  for (auto _ : state) benchmark::DoNotOptimize(SummaryEngine::parse<SummaryEngine::WireDoc>(reply));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ParseReply)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& reply = largeReply();
  // nlohmann rejects the code fence, so the view runs from the first opening brace to the last
  // closing one, both included. For "x{ab}y" that is offset 1 and length 4 - 1 + 1 = 4. The cut is
  // made once, outside the loop.
  const std::string_view json(reply.data() + reply.find('{'), reply.rfind('}') - reply.find('{') + 1);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(json.begin(), json.end()));
  // Counts the whole reply, fence included, so the rate is based on the same number as in
  // BM_ParseReply.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMicrosecond);

// A board reply of about 200 KB with every kind of block, repeated.
const std::string& largeBoardReply() {
  static const std::string reply = [] {
    std::mt19937 random(13);
    // Both helpers capture the generator by reference, so each call moves the one sequence on; a
    // copy would repeat the same text.
    const auto text = [&] { return quoted(mixedSentence(random)); };
    const auto ref = [&] { return std::to_string(random() % 3000); };
    std::string json = "{\"blocks\": [{\"type\": \"hero\", \"headline\": " + text() + ", \"overview\": " + text() +
                       ", \"emphasis\": [\"上线\"], \"metrics\": [{\"value\": \"2.3亿\", \"label\": \"GMV\", "
                       "\"unit\": \"\", \"delta\": \"+45%\", \"direction\": \"up\"}]}";
    // The hero block appears once, before the loop. Each round then adds one block of each of the
    // six other kinds, and the size is tested only between rounds, so the reply ends up to one
    // round above 200,000 bytes.
    while (json.size() < 200'000) {
      json += ", {\"type\": \"insights\", \"takeaways\": [{\"text\": " + text() + ", \"emphases\": [\"QA\"], \"ref\": " +
              ref() + "}], \"comparisons\": [{\"label\": \"召回\", \"from\": \"72%\", \"to\": \"85%\"}]}";
      json += ", {\"type\": \"topics\", \"items\": [";
      // Three topics with three points each add nine referenced points per round.
      for (int c = 0; c < 3; ++c) {
        json += (c ? ", " : "") + std::string("{\"title\": ") + text() + ", \"points\": [";
        for (int p = 0; p < 3; ++p) {
          json += (p ? ", " : "") + std::string("{\"label\": \" 要点 \", \"text\": ") + text() +
                  ", \"emphases\": [\"上线\", \"v2\"], \"ref\": " + ref() + "}";
        }
        json += "], \"icon\": \"data\", \"tone\": \"teal\", \"badge\": \"进行中\", \"metric\": {\"value\": \"6周\", "
                "\"label\": \"投入\"}}";
      }
      json += "]}, {\"type\": \"timeline\", \"items\": [{\"date\": \"1月中旬\", \"title\": " + text() +
              ", \"state\": \"future\", \"owner\": \"王晓\", \"mile\": true, \"ref\": " + ref() + "}]}";
      // The question here and the second stance below carry no ref, so the reply mixes items with
      // and without one.
      json += ", {\"type\": \"followups\", \"decisions\": [{\"text\": " + text() + ", \"ref\": " + ref() +
              "}], \"actions\": [{\"text\": " + text() + ", \"assignee\": \"王晓\", \"due\": \"周五\", \"done\": false, "
              "\"ref\": " + ref() + "}], \"questions\": [{\"text\": " + text() + "}]}";
      json += ", {\"type\": \"perspectives\", \"items\": [{\"focus\": " + text() + ", \"stances\": [{\"text\": " +
              text() + ", \"who\": \"对方\", \"tone\": \"against\", \"ref\": " + ref() + "}, {\"text\": " + text() +
              ", \"who\": \"王晓\", \"tone\": \"for\"}], \"resolution\": " + text() + ", \"resolved\": true}]}";
      // Each option needs one cell per entry in dims, here two and two.
      json += ", {\"type\": \"options\", \"title\": \"选型\", \"dims\": [\"成本\", \"风险\"], \"options\": [{\"name\": "
              "\"A\", \"cells\": [{\"text\": \"低\", \"tone\": \"good\"}, {\"text\": \"高\", \"tone\": \"bad\"}], "
              "\"pick\": true}]}";
    }
    // Closes the list and the object with no fence around them, which lets BM_NlohmannParseBoard
    // parse the string whole.
    return json + "]}";
  }();
  return reply;
}

void BM_BoardMaterialize(benchmark::State& state) {
  const std::string& reply = largeBoardReply();
  // Refs in the reply go up to 2999, so they are paired with the 3,000 utterances of the shared
  // meeting. It is built here, before timing starts.
  const std::vector<Utterance>& live = threeHourMeeting().live;
  for (auto _ : state) benchmark::DoNotOptimize(BoardMaterialize::board(reply, live));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_BoardMaterialize)->Unit(benchmark::kMicrosecond);

void BM_NlohmannParseBoard(benchmark::State& state) {
  const std::string& reply = largeBoardReply();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(reply.begin(), reply.end()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_NlohmannParseBoard)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn
