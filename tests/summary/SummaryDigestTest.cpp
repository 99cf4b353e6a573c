// The board digest, from a reply and from a stored summary.

#include <gtest/gtest.h>

#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using Engine = SummaryEngine;
using testing::speaker;

// Compares whole digest texts for the two routes that produce them. The static boardDigest takes a
// parsed reply, whose evidence is already line numbers, and prints those as they are. The member
// boardDigest takes a stored summary, whose evidence is times, and must find the live line for
// each through the transcript. Both share one layout, in which sections without entries lose their
// heading.
Engine::WireDoc doc(const std::string& json) { return Engine::parse<Engine::WireDoc>(json); }

TEST(SummaryDigest, FromAReply) {
  const std::vector<Speaker> speakers{speaker(1, "A"), speaker(2, "B"), speaker(3, "C")};
  // An empty headline drops its line, but the speaker and overview lines stay even with nothing
  // after the colon.
  EXPECT_EQ(Engine::boardDigest(doc(R"({"headline": "", "overview": ""})"), {}), "发言人:\n导语:");

  // Chosen for what must be left out: the glossary, the empty question list, group titles, point
  // labels and the empty assignee. A topic shows two points, so T stops at p2 although its second
  // group has more, and U passes its empty group to reach q1 and q2. V's range has three numbers,
  // not two, and is not printed.
  const auto full = doc(R"({"headline": "H", "overview": "O",
    "takeaways": [{"text": "t1", "emphases": ["t1"], "evidence": 3}, {"text": "t2"}],
    "decisions": [{"text": "d", "evidence": 4}],
    "actionItems": [{"text": "a", "assignee": "", "evidence": 5}, {"text": "b", "assignee": "Ann", "due": "周五"}, {"text": "c", "due": "明天"}],
    "openQuestions": [],
    "glossary": [{"term": "k", "definition": "not shown"}],
    "topics": [
      {"title": "T", "range": [12, 40], "groups": [{"title": "g1", "points": [{"label": "L", "text": "p1", "evidence": 12}, {"text": "p2"}]}, {"points": [{"text": "p3"}, {"text": "p4"}]}]},
      {"title": "U", "groups": [{"points": []}, {"points": [{"text": "q1"}, {"text": "q2"}, {"text": "q3"}]}]},
      {"title": "V", "range": [1, 2, 3]}]})");
  EXPECT_EQ(Engine::boardDigest(full, speakers),
            "发言人:A、B、C\n"
            "标题:H\n"
            "导语:O\n"
            "核心结论:\n- (evidence 3) t1\n- t2\n"
            "决策:\n- (evidence 4) d\n"
            "待办:\n- (evidence 5) a\n- b | assignee Ann | due 周五\n- c | due 明天\n"
            "章节:\n"
            "1. [12-40] T\n   - (evidence 12) p1\n   - p2\n"
            "2. U\n   - q1\n   - q2\n"
            "3. V");
}

TEST(SummaryDigest, FromAStoredSummary) {
  Transcript t;
  t.speakers = {speaker(1, "Ann"), speaker(2, "Bo")};
  t.utterances = {testing::line(1, 0, "a"), testing::echo(testing::line(2, 1000, "echo")),
                  testing::line(2, 2000, "b"), testing::line(1, 2000, "same start"),
                  testing::deleted(testing::line(1, 3000, "gone")), testing::line(1, 4000, "c")};
  // Live lines: 0 → 0 ms, 1 → 2000 ms, 2 → 2000 ms, 3 → 4000 ms.
  const auto at = [](std::int64_t start) { return EvidenceRef{start, start + 999999}; };

  SummaryDoc stored;
  stored.headline = "H";
  stored.overview = "O";
  stored.takeaways = {SummaryBullet{.text = "t", .emphases = {"t"}, .evidence = at(2000)},
                      SummaryBullet{.text = "between starts", .evidence = at(500)},
                      SummaryBullet{.text = "only an echo starts there", .evidence = at(1000)},
                      SummaryBullet{.text = "only a deleted line starts there", .evidence = at(3000)}};
  // The stored time range is not printed: the chapter reads "1. T", without the brackets a reply's
  // range gets.
  stored.topics = {SummaryTopic{.title = "T",
                                .timeRange = EvidenceRef{0, 4000},
                                .groups = {SummaryGroup{.title = "g",
                                                        .points = {SummaryPoint{.label = "L", .text = "p", .evidence = at(4000)}}}}}};
  stored.decisions = {SummaryBullet{.text = "d", .evidence = at(0)}};
  stored.openQuestions = {SummaryBullet{.text = "q"}};
  stored.glossary = {GlossaryTerm{.term = "k", .definition = "d"}};
  // The done flag leaves no trace in the digest line.
  const std::vector<ActionItem> actions{ActionItem{.text = "x", .assignee = "Ann", .due = "周五", .done = true, .evidence = at(4000)}};

  // Built without a client, since making the digest calls no model.
  const SummaryEngine engine(nullptr, testing::storeOptions());
  EXPECT_EQ(engine.boardDigest(stored, actions, t),
            "发言人:Ann、Bo\n"
            "标题:H\n"
            "导语:O\n"
            "核心结论:\n- (evidence 1) t\n- between starts\n- only an echo starts there\n- only a deleted line starts there\n"
            "决策:\n- (evidence 0) d\n"
            "待办:\n- (evidence 3) x | assignee Ann | due 周五\n"
            "未决问题:\n- q\n"
            "章节:\n1. T\n   - (evidence 3) p");

  // The to-dos come from the stored items alone.
  EXPECT_EQ(engine.boardDigest(SummaryDoc{.overview = "O"}, {}, t), "发言人:Ann、Bo\n导语:O");
}

}  // namespace
}  // namespace vorn
