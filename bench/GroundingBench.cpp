// The grounding check of a three-hour meeting (3,000 utterances of Chinese mixed with
// English, numbers among them) against a summary of about 80 facts to look up, beside the
// one normalisation of the same transcript that the check cannot avoid. The check should
// stay within twice the normalisation: the lookups must not scan the transcript per fact.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Engines/Summary/SummaryGrounding.hpp"
#include "Infra/Text/EvalText.hpp"

namespace vorn {
namespace {

const std::vector<std::string> kChinese = {"我们", "下周", "上线", "预算", "已经", "批准", "客户", "反馈", "设计",
                                           "评审", "数据", "指标", "方案", "风险", "排期", "两千", "百分之"};
const std::vector<std::string> kEnglish = {"API",  "release", "QA",    "roadmap", "OKR",    "Grafana", "v2",
                                           "Kafka", "PR",     "sprint", "Redis",  "GPT-4o", "iOS"};

std::string sentence(std::mt19937& random) {
  std::string text;
  const int words = 8 + static_cast<int>(random() % 16);
  for (int i = 0; i < words; ++i) {
    const auto pick = random() % 8;
    if (pick == 0) {
      text += " " + kEnglish[random() % kEnglish.size()] + " ";
    } else if (pick == 1) {
      text += std::to_string(random() % 3000);
    } else {
      text += kChinese[random() % kChinese.size()];
    }
  }
  return text + "。";
}

struct Fixture {
  Transcript transcript;
  std::string live;  // the live lines joined, as the check joins them
  SummaryDoc doc;
  std::vector<ActionItem> actionItems;
};

const Fixture& threeHourMeeting() {
  static const Fixture fixture = [] {
    std::mt19937 random(29);
    Fixture f;
    for (int s = 0; s < 6; ++s) {
      Speaker speaker;
      speaker.id = UUID::random();
      speaker.name = "Speaker " + std::to_string(s + 1);
      f.transcript.speakers.push_back(speaker);
    }
    for (int k = 0; k < 3000; ++k) {
      Utterance u;
      u.id = UUID::random();
      u.speakerID = f.transcript.speakers[static_cast<std::size_t>(k % 6)].id;
      u.startMs = k * 3600;
      u.endMs = u.startMs + 3000;
      u.rawText = sentence(random);
      if (!f.live.empty()) f.live += ' ';
      f.live += u.rawText;
      f.transcript.utterances.push_back(std::move(u));
    }
    // About 80 facts: numbers (some written out in the transcript, some invented), Latin
    // terms, assignees and glossary terms.
    f.doc.headline = "Kafka 迁移与 Q3 OKR";
    f.doc.overview = "预算 2,000 万,上线比例 35%,GPT-4o 延迟下降 12.5%";
    for (int k = 0; k < 12; ++k) {
      f.doc.takeaways.push_back(SummaryBullet{.text = "Redis Cluster 扩容 " + std::to_string(100 + k * 7) + " 台"});
    }
    for (int k = 0; k < 8; ++k) {
      SummaryTopic topic;
      topic.title = "Grafana Dashboard " + std::to_string(k);
      topic.groups.push_back(SummaryGroup{
          .title = "iOS Release",
          .points = {SummaryPoint{.label = "API", .text = "QPS " + std::to_string(2000 + k * 311) + " 以上"},
                     SummaryPoint{.label = std::nullopt, .text = "Sprint " + std::to_string(k + 20) + " 完成 PR Review"}}});
      f.doc.topics.push_back(topic);
    }
    for (int k = 0; k < 10; ++k) {
      f.doc.openQuestions.push_back(SummaryBullet{.text = "目标 " + std::to_string(1200 + k * 53) + " 是否可行"});
    }
    for (int k = 0; k < 6; ++k) f.doc.decisions.push_back(SummaryBullet{.text = "采用 Vendor" + std::to_string(k) + " 方案"});
    for (int k = 0; k < 10; ++k) {
      f.actionItems.push_back(ActionItem{.text = "跟进 Roadmap 第 " + std::to_string(k + 1) + " 项",
                                         .assignee = k % 3 ? "Speaker " + std::to_string(k % 6 + 1) : "Ann",
                                         .due = "周" + std::to_string(k % 5 + 1)});
    }
    for (const char* term : {"Kafka", "Redis", "Grafana", "OKR", "Flink", "Iceberg"}) {
      f.doc.glossary.push_back(GlossaryTerm{.term = term, .definition = ""});
    }
    return f;
  }();
  return fixture;
}

void BM_GroundingCheck(benchmark::State& state) {
  const Fixture& f = threeHourMeeting();
  std::int64_t total = 0;
  for (auto _ : state) {
    const auto report = SummaryGrounding::check(f.doc, f.actionItems, nullptr, f.transcript);
    total = report.total;
    benchmark::DoNotOptimize(report);
  }
  state.counters["entities"] = static_cast<double>(total);
}
BENCHMARK(BM_GroundingCheck)->Unit(benchmark::kMillisecond);

void BM_NormalizeTranscript(benchmark::State& state) {
  const Fixture& f = threeHourMeeting();
  for (auto _ : state) benchmark::DoNotOptimize(EvalText::normalizeMixed(f.live));
}
BENCHMARK(BM_NormalizeTranscript)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn
