// The merge of chunk replies: its input text, its prompt and the assembly of its reply.

#include <gtest/gtest.h>

#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using Engine = SummaryEngine;

Engine::WireDoc doc(const std::string& json) { return Engine::parse<Engine::WireDoc>(json); }
Engine::WireReduce reduce(const std::string& json) { return Engine::parse<Engine::WireReduce>(json); }

// Three chunks: topics b1t1..b1t3, none in chunk 2, b3t1.
std::vector<Engine::WireDoc> partials() {
  // The data covers the gaps the merge must survive: a range with one number, a first group
  // without points, a chunk with no topics, empty assignee and due texts, and evidence 77, which
  // stands on a topic point and not on an overall item.
  return {
      doc(R"({"headline": "not printed", "overview": "开场",
        "takeaways": [{"text": "t1", "emphases": ["t"], "evidence": 3}, {"text": "t2"}],
        "topics": [
          {"title": "A", "range": [0, 9], "groups": [{"title": "g", "points": [{"label": "L", "text": "a1", "evidence": 77}, {"text": "a2"}]}]},
          {"title": "B", "range": [10], "groups": [{"points": []}, {"points": [{"text": "later group"}]}]},
          {"title": "C", "range": [30, 58], "groups": [{"points": [{"text": "c1"}]}]}],
        "decisions": [{"text": "d1", "evidence": 5}],
        "actionItems": [{"text": "x", "assignee": "", "due": "周五", "evidence": 6}, {"text": "y", "assignee": "Ann"}, {"text": "z", "assignee": "", "due": ""}],
        "openQuestions": [{"text": "q1", "evidence": 8}],
        "glossary": [{"term": "OKR", "definition": "目标"}]})"),
      doc(R"({"overview": "", "takeaways": [], "topics": []})"),
      doc(R"({"overview": "收尾", "topics": [{"title": "D", "range": [55, 90], "groups": [{"points": [{"text": "d"}]}, {"title": "h", "points": [{"text": "e"}]}]}],
        "openQuestions": [{"text": "q2", "evidence": 412}]})"),
  };
}

TEST(SummaryReduce, MergingInput) {
  // Topic ids are built from the chunk's and the topic's positions, both counted from 1, so the
  // topic of the third chunk is b3t1. The last column shows the first point of the first group;
  // B's first group is empty, so the column is blank although a later group has a point. B's
  // one-number range prints as "-". Empty or absent lists get no heading, and empty assignee and
  // due texts are left out.
  const auto context = Engine::reduceDigest(partials(), "周会");
  EXPECT_EQ(context.input,
            "会议标题:周会\n\n"
            "【章节清单】格式:章节id | 行号范围 | 标题 | 首要点\n"
            "b1t1 | [0-9] | A | a1\n"
            "b1t2 | [-] | B | \n"
            "b1t3 | [30-58] | C | c1\n"
            "b3t1 | [55-90] | D | d\n\n"
            "【分段收敛层候选】(条目格式:- (evidence 行号) 文本)\n"
            "── 第 1/3 段 ──\noverview: 开场\n"
            "takeaways:\n- (evidence 3) t1\n- t2\n"
            "decisions:\n- (evidence 5) d1\n"
            "actionItems:\n- (evidence 6) x | due 周五\n- y | assignee Ann\n- z\n"
            "openQuestions:\n- (evidence 8) q1\n"
            "glossary:\n- OKR: 目标\n\n"
            "── 第 2/3 段 ──\noverview: \n\n"
            "── 第 3/3 段 ──\noverview: 收尾\n"
            "openQuestions:\n- (evidence 412) q2\n\n"
            "请按 schema 输出全场收敛层与 chapters 编排 JSON。");
  // The whitelist is the set of line numbers printed with the candidates. The merge reply is later
  // checked against it, so a number the model was not shown as evidence cannot become evidence.
  EXPECT_EQ(context.whitelist, (std::set<std::int64_t>{3, 5, 6, 8, 412})) << "topic point evidence is not whitelisted";

  // With no topic at all a placeholder row fills the chapter list, and the title line stays even
  // when the title is empty.
  const auto empty = Engine::reduceDigest({doc(R"({"overview":"o"})")}, "");
  EXPECT_EQ(empty.input,
            "会议标题:\n\n【章节清单】格式:章节id | 行号范围 | 标题 | 首要点\n(本场无章节)\n\n"
            "【分段收敛层候选】(条目格式:- (evidence 行号) 文本)\n── 第 1/1 段 ──\noverview: o\n\n"
            "请按 schema 输出全场收敛层与 chapters 编排 JSON。");
  EXPECT_TRUE(empty.whitelist.empty());
}

TEST(SummaryReduce, MergingPromptLineByLine) {
  const auto golden = testing::splitLines(testing::golden("reduce-rules.txt"));
  ASSERT_EQ(golden.size(), 22u);
  for (const char* language : {"zh", "en", "EN", ""}) {
    const auto lines = testing::splitLines(Engine::reducePrompt(language));
    ASSERT_EQ(lines.size(), 22u) << language;
    // The last golden line is skipped because it depends on the language and is checked on its own
    // below.
    for (std::size_t i = 0; i + 1 < golden.size(); ++i) EXPECT_EQ(lines[i], golden[i]) << "line " << i + 1;
    // The language is compared exactly: "EN" and the empty string get the Chinese line.
    EXPECT_EQ(lines[21], std::string("- ") + (std::string_view(language) == "en"
                                                   ? "All output text must be in English."
                                                   : "所有输出文本使用中文(专名/术语保留原文)。"))
        << language;
  }
}

// The topics must be present here. Assembly returns an empty list rather than an absent one when
// there are none.
std::vector<std::string> titles(const Engine::WireDoc& d) {
  std::vector<std::string> out;
  for (const auto& topic : *d.topics) out.push_back(topic.title);
  return out;
}

// Chapters are handled in reply order, and each claims the named topics that are still free. A
// merged chapter stands where the earliest of its topics stood, and unclaimed topics keep their
// places. In the row with three chapters, "first" takes B, "second" finds B gone and takes A, and
// "none" gets nothing and disappears. As A comes before B, the result starts with "second".
TEST(SummaryReduce, ChaptersStitchTheChunkTopics) {
  const auto chunks = partials();
  const struct {
    const char* name;
    std::string chapters;
    std::vector<std::string> titles;
  } rows[] = {
      {"no chapters: every topic as it was", "", {"A", "B", "C", "D"}},
      {"one chapter over two chunks, where its first topic stood",
       R"([{"title": "CD", "parts": ["b3t1", "b1t3"]}])", {"A", "B", "CD"}},
      {"unknown and upper-case ids claim nothing", R"([{"title": "X", "parts": ["b9t9", "B1T1", "b2t1"]}])",
       {"A", "B", "C", "D"}},
      {"blanks and tabs around an id", "[{\"title\": \"AB\", \"parts\": [\" b1t2\\t\", \"\\tb1t1 \"]}]", {"AB", "C", "D"}},
      {"a line break is no blank", R"([{"title": "AB", "parts": ["b1t1\n"]}])", {"A", "B", "C", "D"}},
      {"the first chapter to name an id gets it",
       R"([{"title": "first", "parts": ["b1t2"]}, {"title": "second", "parts": ["b1t2", "b1t1"]}, {"title": "none", "parts": ["b1t1"]}])",
       {"second", "first", "C", "D"}},
      {"a blank title takes the first claimed topic's", "[{\"title\": \" \\t\", \"parts\": [\"b3t1\", \"b1t2\"]}]",
       {"A", "B", "C"}},
      {"a title with blanks stays as written", R"([{"title": " T ", "parts": ["b1t1"]}])", {" T ", "B", "C", "D"}},
  };
  for (const auto& row : rows) {
    // An empty chapters text stands for a reply without that key, not for an empty list.
    const std::string json = row.chapters.empty() ? R"({"overview":"o"})"
                                                   : R"({"overview":"o","chapters":)" + row.chapters + "}";
    EXPECT_EQ(titles(Engine::assembleWire(reduce(json), chunks, {})), row.titles) << row.name;
  }
}

TEST(SummaryReduce, MergedChapterRangeAndGroups) {
  const auto merged = Engine::assembleWire(
      reduce(R"({"overview":"o","chapters":[{"title":"CD","parts":["b1t3","b3t1"]},{"title":"AB","parts":["b1t2","b1t1"]},
                                           {"title":"B alone","parts":["b1t2"]}]})"),
      partials(), {});
  // "B alone" is missing because the chapter AB had already claimed its only topic. AB comes ahead
  // of CD, against the reply's order, since A is the first topic.
  ASSERT_EQ(merged.topics->size(), 2u);
  const auto& ab = (*merged.topics)[0];
  EXPECT_EQ(ab.title, "AB");
  EXPECT_EQ(ab.range, (std::vector<std::int64_t>{0, 9})) << "B's one-number range adds nothing";
  ASSERT_EQ(ab.groups->size(), 3u) << "A's group, then B's two, in topic order";
  EXPECT_EQ((*ab.groups)[0].points[0].text, "a1");
  // Index 2 and not 1: B's empty group is carried along here and is removed when the document is
  // materialized.
  EXPECT_EQ((*ab.groups)[2].points[0].text, "later group");
  const auto& cd = (*merged.topics)[1];
  // The merged range runs from the smallest lower to the largest upper end: [30, 58] and [55, 90]
  // give [30, 90].
  EXPECT_EQ(cd.range, (std::vector<std::int64_t>{30, 90}));
  ASSERT_EQ(cd.groups->size(), 3u);
  EXPECT_EQ((*cd.groups)[0].points[0].text, "c1");
  EXPECT_EQ((*cd.groups)[2].title, "h");

  // A chapter over a topic without range or groups has neither range nor groups to show.
  const auto bare = Engine::assembleWire(reduce(R"({"overview":"o","chapters":[{"title":"Z","parts":["b1t1"]}]})"),
                                         {doc(R"({"overview":"o","topics":[{"title":"t","range":[1,2,3]}]})")}, {});
  // A range of three numbers is unusable, so nothing is left to merge. The groups, in contrast,
  // come out as a present but empty list.
  EXPECT_EQ((*bare.topics)[0].range, std::nullopt);
  ASSERT_TRUE((*bare.topics)[0].groups);
  EXPECT_TRUE((*bare.topics)[0].groups->empty());
}

TEST(SummaryReduce, OverallItemsKeepOnlyWhitelistedEvidence) {
  const auto r = reduce(R"({"headline": "h", "overview": "o",
    "takeaways": [{"text": "t", "emphases": ["t"], "evidence": 412}, {"text": "u", "evidence": 3}],
    "decisions": [{"text": "d", "evidence": 5}],
    "actionItems": [{"text": "a", "assignee": "Ann", "due": "周五", "evidence": 6}],
    "glossary": [{"term": "k", "definition": "d"}]})");
  // With 3 and 6 allowed, evidence 412 and 5 is removed while the items that carried it stay.
  const auto merged = Engine::assembleWire(r, {}, {3, 6});
  EXPECT_EQ(merged.headline, "h");
  EXPECT_EQ(merged.overview, "o");
  EXPECT_EQ((*merged.takeaways)[0].text, "t");
  EXPECT_EQ((*merged.takeaways)[0].emphases, std::vector<std::string>{"t"});
  EXPECT_EQ((*merged.takeaways)[0].evidence, std::nullopt);
  EXPECT_EQ((*merged.takeaways)[1].evidence, 3);
  EXPECT_EQ((*merged.decisions)[0].evidence, std::nullopt);
  EXPECT_EQ((*merged.actionItems)[0].evidence, 6);
  EXPECT_EQ((*merged.actionItems)[0].assignee, "Ann");
  EXPECT_EQ(merged.openQuestions, std::nullopt) << "a list the reply left out stays out";
  EXPECT_EQ((*merged.glossary)[0].term, "k");
  ASSERT_TRUE(merged.topics);
  EXPECT_TRUE(merged.topics->empty()) << "no chunk topic, no topic";

  // An empty whitelist allows no number; it does not switch the check off.
  EXPECT_EQ((*Engine::assembleWire(r, {}, {}).takeaways)[1].evidence, std::nullopt);
}

}  // namespace
}  // namespace vorn
