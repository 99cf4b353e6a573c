// Turning a decoded reply into the summary document and action items.

#include <gtest/gtest.h>

#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using Engine = SummaryEngine;
using testing::line;

// Going through the real decoder keeps absent keys apart from empty ones, as in a model reply.
Engine::WireDoc reply(const std::string& json) { return Engine::parse<Engine::WireDoc>(json); }

// The result is optional so that it compares directly with an evidence field, where a missing span
// is nullopt.
std::optional<EvidenceRef> spanOf(const Utterance& u) { return EvidenceRef{u.startMs, u.endMs}; }

// Evidence numbers index the live lines, here 0 to 9, so 10, -1 and 99 resolve to nothing. A bad
// number costs an item its time span, not its place. Topics follow another rule: groups without
// points are removed first, then topics left without groups, which takes six topics down to four.
TEST(SummaryMaterialize, EvidenceTopicsAndActions) {
  std::vector<Utterance> live = testing::liveLines(10);
  live[3].speakerID = testing::uuid(3);
  const auto result = Engine::materialize(reply(R"({
    "overview": "o",
    "takeaways": [{"text": "first", "evidence": 0}, {"text": "last+1", "evidence": 10}, {"text": "minus", "evidence": -1}],
    "topics": [
      {"title": "no points", "range": [1, 2], "groups": [{"title": "g", "points": []}, {"points": []}]},
      {"title": "reversed", "range": [5, 3], "groups": [{"title": "empty", "points": []}, {"points": [{"text": "p", "evidence": 9}]}]},
      {"title": "spans", "range": [1, 4], "groups": [{"title": "g", "points": [{"label": "", "text": "", "evidence": 99}]}]},
      {"title": "three", "range": [1, 2, 3], "groups": [{"points": [{"text": "x"}]}]},
      {"title": "past the end", "range": [2, 10], "groups": [{"points": [{"text": "x"}]}]},
      {"title": "no groups"}],
    "openQuestions": [{"text": "q", "evidence": 2}, {"text": "q", "evidence": 2}],
    "glossary": [{"term": "k", "definition": "d"}],
    "actionItems": [{"text": "a", "assignee": "Bob", "evidence": 3}, {"text": "b", "assignee": "", "due": "周五", "evidence": 10}]})"),
                                          live);
  const SummaryDoc& doc = result.doc;
  // An absent headline becomes an empty string in the document.
  EXPECT_EQ(doc.headline, "");
  EXPECT_EQ(doc.overview, "o");
  ASSERT_EQ(doc.takeaways.size(), 3u) << "items stay when their evidence points nowhere";
  EXPECT_EQ(doc.takeaways[0].evidence, spanOf(live[0]));
  EXPECT_EQ(doc.takeaways[1].evidence, std::nullopt);
  EXPECT_EQ(doc.takeaways[2].evidence, std::nullopt);

  ASSERT_EQ(doc.topics.size(), 4u);
  EXPECT_EQ(doc.topics[0].title, "reversed");
  // A reversed range such as [5, 3] gives no time span, yet the topic and its points remain.
  EXPECT_EQ(doc.topics[0].timeRange, std::nullopt);
  ASSERT_EQ(doc.topics[0].groups.size(), 1u) << "the empty group goes";
  EXPECT_FALSE(doc.topics[0].groups[0].title);
  EXPECT_EQ(doc.topics[0].groups[0].points[0].evidence, spanOf(live[9]));
  EXPECT_EQ(doc.topics[1].timeRange, (EvidenceRef{live[1].startMs, live[4].endMs}));
  EXPECT_EQ(doc.topics[1].groups[0].title, "g");
  EXPECT_EQ(doc.topics[1].groups[0].points[0].label, "") << "empty texts pass through";
  // A range needs exactly two numbers. The next topic has two, but its 10 lies one past the last
  // live line.
  EXPECT_EQ(doc.topics[2].timeRange, std::nullopt);
  EXPECT_EQ(doc.topics[3].timeRange, std::nullopt);

  ASSERT_EQ(doc.openQuestions.size(), 2u) << "open questions are never de-duplicated";
  EXPECT_EQ(doc.openQuestions[0].evidence, spanOf(live[2]));
  EXPECT_EQ(doc.glossary[0].term, "k");

  ASSERT_EQ(result.actionItems.size(), 2u);
  const ActionItem& a = result.actionItems[0];
  EXPECT_EQ(a.sourceSpeakerID, testing::uuid(3)) << "the evidence line's speaker, whoever the assignee";
  EXPECT_EQ(a.evidence, spanOf(live[3]));
  EXPECT_EQ(a.assignee, "Bob");
  EXPECT_FALSE(a.done);
  const ActionItem& b = result.actionItems[1];
  // The source speaker is looked up through the evidence, so an evidence number outside the list
  // loses both.
  EXPECT_EQ(b.sourceSpeakerID, std::nullopt);
  EXPECT_EQ(b.evidence, std::nullopt);
  EXPECT_EQ(b.assignee, "");
  EXPECT_EQ(b.due, "周五");
}

// Identifiers are drawn anew on each call, so equal input gives equal texts but different ids.
// Code that compares two results must not rely on them.
TEST(SummaryMaterialize, EveryRunDrawsNewIdentifiers) {
  const auto doc = reply(R"({"overview":"o","takeaways":[{"text":"t"}],"actionItems":[{"text":"a"}],
                            "topics":[{"title":"T","groups":[{"points":[{"text":"p"}]}]}]})");
  const auto first = Engine::materialize(doc, {});
  const auto second = Engine::materialize(doc, {});
  EXPECT_EQ(first.doc.takeaways[0].text, second.doc.takeaways[0].text);
  EXPECT_NE(first.doc.takeaways[0].id, second.doc.takeaways[0].id);
  EXPECT_NE(first.doc.topics[0].id, second.doc.topics[0].id);
  EXPECT_NE(first.doc.topics[0].groups[0].id, first.doc.topics[0].groups[0].points[0].id);
  EXPECT_NE(first.actionItems[0].id, second.actionItems[0].id);
}

// An emphasis is kept when it occurs in the text as whole characters, with case respected.
// Composed and decomposed spellings match each other, and the emphasis keeps its own spelling.
// Empty entries go, while order and duplicates stay.
TEST(SummaryMaterialize, EmphasesMustOccurInTheirText) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> emphases, kept;
  } rows[] = {
      {"exact, twice", "上线定在周五", {"周五", "", "上线", "周五"}, {"周五", "上线", "周五"}},
      {"letter case differs", "Ship v2", {"ship", "v2"}, {"v2"}},
      {"composed text, decomposed emphasis", "caf\u00e9 open", {"cafe\u0301"}, {"cafe\u0301"}},
      {"decomposed text, composed emphasis", "cafe\u0301 open", {"caf\u00e9"}, {"caf\u00e9"}},
      {"a letter of a composed character", "caf\u00e9", {"cafe"}, {}},
      {"half of an emoji with its modifier", "\U0001F44D\U0001F3FD ok", {"\U0001F44D"}, {}},
      {"a whole emoji with its modifier", "\U0001F44D\U0001F3FD ok", {"\U0001F44D\U0001F3FD"}, {"\U0001F44D\U0001F3FD"}},
  };
  for (const auto& row : rows) {
    Engine::WireDoc doc;
    doc.takeaways = std::vector<Engine::WireTakeaway>{{.text = row.text, .emphases = row.emphases}};
    EXPECT_EQ(Engine::materialize(doc, {}).doc.takeaways[0].emphases, row.kept) << row.name;
  }
  // Absent emphases become an empty list.
  Engine::WireDoc none;
  none.takeaways = std::vector<Engine::WireTakeaway>{{.text = "t"}};
  EXPECT_TRUE(Engine::materialize(none, {}).doc.takeaways[0].emphases.empty());
}

// Both texts are reduced to keys of lower-case letters and digits. A decision goes when one key
// contains the other or when their sets of character pairs are alike enough by the Dice measure.
// "abcd" and "abce" share 2 of 3 pairs each, 4/6, and both stay; "abcdef" and "abcdeg" share 4 of
// 5, 8/10, and the decision goes. The Chinese row scores 10/14, about 0.71, which is still too
// low. Empty keys match nothing, though an empty string is contained in every string.
TEST(SummaryMaterialize, DecisionsThatRepeatATakeawayGo) {
  const struct {
    const char* name;
    std::vector<std::string> takeaways;
    std::string decision;
    bool kept;
  } rows[] = {
      {"punctuation, blanks and case changed", {"Ship v2 on Friday."}, "ship V2 — on friday!", false},
      {"a part of a takeaway", {"预算定为 50 万,下周一开工"}, "预算定为50万", false},
      {"a takeaway is part of it", {"预算 50 万"}, "预算50万,由财务审批", false},
      {"Dice 4/6 stays", {"abce"}, "abcd", true},
      {"Dice 0.8 goes", {"abcdeg"}, "abcdef", false},
      {"Dice of characters, not bytes", {"上线时间定在周五"}, "上线时间定为周五", true},
      {"punctuation only has no key", {"——"}, "!!!", true},
      {"an empty decision key stays", {"abc"}, "…", true},
      {"no takeaway key", {"——", "!?"}, "abc", true},
      {"no takeaways", {}, "abc", true},
      {"any takeaway may match", {"xyz", "abcdef"}, "abcdeg", false},
  };
  for (const auto& row : rows) {
    std::vector<Engine::WireTakeaway> takeaways;
    for (const auto& text : row.takeaways) takeaways.push_back({.text = text});
    // The first decision matches no takeaway in the table, so it shows that the filter leaves
    // unrelated items and their order alone.
    const std::vector<Engine::WireBullet> decisions{{.text = "kept first"}, {.text = row.decision}};
    const auto kept = Engine::dedupedDecisions(decisions, takeaways);
    ASSERT_FALSE(kept.empty()) << row.name;
    EXPECT_EQ(kept.size(), row.kept ? 2u : 1u) << row.name;
    EXPECT_EQ(kept[0].text, "kept first") << row.name;
  }
}

TEST(SummaryMaterialize, KeysAndBigrams) {
  // Blanks, punctuation and the emoji go, while the circled digit counts as a number. Lower-casing
  // does not unify spellings: the composed capital becomes a composed small letter, and the
  // decomposed one after it stays decomposed.
  EXPECT_EQ(Engine::dedupeKey("Hello, World! 123 \u2460 \U0001F600 \u00c9te\u0301"), "helloworld123\u2460\u00e9te\u0301");
  EXPECT_EQ(Engine::dedupeKey("上线:周五。"), "上线周五");
  EXPECT_EQ(Engine::dedupeKey("\xFF\xFE"), "") << "bytes that are not UTF-8 go";
  EXPECT_EQ(Engine::charBigrams(""), std::set<std::string>{});
  // A key of one character has no pair, so the character itself stands in the set; otherwise such
  // keys would have nothing to compare.
  EXPECT_EQ(Engine::charBigrams("a"), std::set<std::string>{"a"});
  EXPECT_EQ(Engine::charBigrams("abca"), (std::set<std::string>{"ab", "bc", "ca"}));
  // The letter and its combining accent are one character, so this is a single pair, not two.
  EXPECT_EQ(Engine::charBigrams("e\u0301x"), std::set<std::string>{"e\u0301x"});
  // The pair at the start occurs again at the end, and the set holds it once.
  EXPECT_EQ(Engine::charBigrams("上线上线"), (std::set<std::string>{"上线", "线上"}));
}

}  // namespace
}  // namespace vorn
