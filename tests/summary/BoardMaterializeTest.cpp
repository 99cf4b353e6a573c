// Converting a read board reply into the stored board.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Engines/Board/BoardMaterialize.hpp"
#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

// 120 live utterances, line k from k seconds to k + 1 seconds.
const std::vector<Utterance>& live() {
  // Built once on first use and shared by the tests, which must therefore not depend on changing
  // it. Line k spans k * 1000 to (k + 1) * 1000 ms, so an expected reference can be read straight
  // off its ref.
  static const std::vector<Utterance> lines = testing::liveLines(120);
  return lines;
}

// Takes the blocks as comma-separated JSON objects without the enclosing list, which is added
// here.
SummaryBoard board(const std::string& blockList) {
  return BoardMaterialize::board("{\"blocks\": [" + blockList + "]}", live());
}

// Returns a copy, because callers pass a temporary board and a reference into it would dangle
// after the statement. EXPECT_EQ does not stop on an empty board, so at() is used to throw instead
// of reading past the end.
template <class Block>
Block only(const SummaryBoard& b) {
  EXPECT_EQ(b.blocks.size(), 1u);
  return std::get<Block>(b.blocks.at(0).value());
}

// Valid refs run from 0 to 119 for 120 lines. A ref outside that range, or none at all, costs the
// item its evidence but not its place in the list.
TEST(BoardMaterialize, LineReferences) {
  const auto f = only<FollowupsBlock>(board(R"({"type": "followups", "decisions": [
      {"text": "last", "ref": 119}, {"text": "past the end", "ref": 120}, {"text": "negative", "ref": -1},
      {"text": "first", "ref": 0}, {"text": "none"}]})"));
  const auto& d = *f.decisions;
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0].evidence, (EvidenceRef{119000, 120000}));
  EXPECT_EQ(d[1].evidence, std::nullopt);
  EXPECT_EQ(d[2].evidence, std::nullopt);
  EXPECT_EQ(d[3].evidence, (EvidenceRef{0, 1000}));
  EXPECT_EQ(d[4].evidence, std::nullopt);
}

TEST(BoardMaterialize, TextsEmphasesAndValues) {
  // One reply covers all the block kinds, mostly as a pair of one block with content and one that
  // is empty. Fourteen blocks go in and six are dropped: one each of topics, timeline, insights,
  // followups, perspectives and options. The hero with blank texts stays.
  const SummaryBoard b = board(R"(
    {"type": "hero", "headline": " 定了 ", "overview": "上线定在周五", "emphasis": ["定了", "周五", "周五", "", "上线定在周五 "],
     "metrics": [{"value": "2.3亿", "label": "GMV", "unit": "", "delta": " +45% ", "direction": "Up"},
                 {"value": "", "label": "", "unit": " 亿\t", "direction": "flat"}]},
    {"type": "hero", "headline": "", "overview": "", "metrics": []},
    {"type": "topics", "items": [
      {"title": " 卡 ", "points": [{"label": " \t", "text": "Ship v2", "emphases": ["ship", "v2"], "ref": 2}],
       "icon": "Search", "tone": "slate", "badge": "  进行中 ", "metric": {"value": " 6周 ", "label": "投入"}},
      {"title": "empty", "points": [], "icon": "bolt"}]},
    {"type": "topics", "items": [{"title": "only empty", "points": []}]},
    {"type": "timeline", "items": [
      {"date": "1月中旬", "title": "大促", "state": "Active"}, {"date": "d", "title": "t", "state": "soon"},
      {"date": "d", "title": "t"}, {"date": "d", "title": "t", "state": "active", "stateLabel": " ", "owner": " Ann ", "mile": true}]},
    {"type": "timeline", "items": []},
    {"type": "insights", "takeaways": [], "comparisons": []},
    {"type": "insights", "comparisons": [{"label": "召回", "from": "72%", "to": "85%", "unit": "\t", "delta": " +13pt", "direction": "down"}]},
    {"type": "followups", "decisions": [], "actions": [], "questions": []},
    {"type": "followups", "actions": [{"text": "a", "assignee": " 对方 ", "due": " ", "done": true, "ref": 1}, {"text": "b"}]},
    {"type": "perspectives", "items": [
      {"focus": "f", "stances": [{"text": "s1", "who": " 反对者 ", "tone": "against"}, {"text": "s2", "who": " 王晓 ", "tone": "For"},
                                 {"text": "s3", "who": "\t"}], "resolution": "  ", "ref": 5},
      {"focus": "no stances", "stances": [], "resolved": true}]},
    {"type": "perspectives", "items": [{"focus": "f", "stances": []}]},
    {"type": "options", "title": " 选型 ", "dims": [" 成本 "], "options": [{"name": " A ", "cells": [{"text": " 低 ", "tone": "good"}], "pick": true, "ref": 4},
                                                                 {"name": "B", "cells": [{"text": "高", "tone": "Bad"}]}, {"name": "C", "cells": []}]},
    {"type": "options", "title": "none", "dims": ["x"], "options": []})");

  std::vector<BoardBlock::Kind> kinds;
  for (const auto& block : b.blocks) kinds.push_back(block.kind());
  using K = BoardBlock::Kind;
  // Fatal on a mismatch, since everything below picks blocks by their position in this list.
  ASSERT_EQ(kinds, (std::vector<K>{K::hero, K::hero, K::topics, K::timeline, K::insights, K::followups,
                                   K::perspectives, K::options}))
      << "empty blocks go, the order stays";

  const auto& hero = std::get<HeroBlock>(b.blocks[0].value());
  EXPECT_EQ(hero.headline, " 定了 ") << "required texts stay as written";
  // "定了" occurs in the headline only, and "上线定在周五 " has a trailing space that the overview lacks,
  // so both go, as does the empty string. The repeated "周五" is not reduced to one.
  EXPECT_EQ(hero.emphasis, (std::vector<std::string>{"周五", "周五"})) << "tested against the overview only";
  ASSERT_TRUE(hero.metrics);
  // Direction is left unset in the expected value: "Up" does not match because names are compared
  // with their case. The empty unit becomes no unit, and the delta loses its spaces.
  EXPECT_EQ((*hero.metrics)[0], (BoardMetric{.value = "2.3亿", .label = "GMV", .unit = std::nullopt, .delta = "+45%"}));
  // A metric with blank value and label is still kept, unlike a card without points.
  EXPECT_EQ((*hero.metrics)[1], (BoardMetric{.value = "", .label = "", .unit = "亿", .direction = BoardDirection::flat}));
  const auto& bare = std::get<HeroBlock>(b.blocks[1].value());
  EXPECT_EQ(bare.metrics, std::nullopt) << "an empty list is no list";
  EXPECT_TRUE(bare.emphasis.empty());

  const auto& topics = std::get<TopicsBlock>(b.blocks[2].value());
  ASSERT_EQ(topics.items.size(), 1u) << "a card without points goes";
  const BoardTopic& card = topics.items[0];
  EXPECT_EQ(card.title, " 卡 ");
  // Optional texts are trimmed, and one that is blank afterwards counts as absent.
  EXPECT_EQ(card.points[0].label, std::nullopt);
  EXPECT_EQ(card.points[0].emphases, std::vector<std::string>{"v2"}) << "exact, case-sensitive";
  EXPECT_EQ(card.points[0].evidence, (EvidenceRef{2000, 3000}));
  // "Search" is not a known icon name as written, so the card goes without an icon and is
  // otherwise untouched.
  EXPECT_EQ(card.icon, std::nullopt);
  EXPECT_EQ(card.tone, BoardTone::slate);
  EXPECT_EQ(card.badge, "进行中");
  // The value keeps its leading space, as required texts do, while the optional badge above was
  // trimmed.
  EXPECT_EQ(card.metric, (BoardHighlight{" 6周 ", "投入"}));

  const auto& timeline = std::get<TimelineBlock>(b.blocks[3].value()).items;
  ASSERT_EQ(timeline.size(), 4u);
  // Three ways to miss a known state, all falling back to future: "Active" in the wrong case, the
  // unknown "soon", and no state at all.
  EXPECT_EQ(timeline[0].state, TimelineState::future);
  EXPECT_EQ(timeline[1].state, TimelineState::future);
  EXPECT_EQ(timeline[2].state, TimelineState::future);
  EXPECT_EQ(timeline[3].state, TimelineState::active);
  EXPECT_FALSE(timeline[0].mile);
  EXPECT_TRUE(timeline[3].mile);
  EXPECT_EQ(timeline[3].stateLabel, std::nullopt);
  EXPECT_EQ(timeline[3].owner, "Ann");

  const auto& insights = std::get<InsightsBlock>(b.blocks[4].value());
  // The empty list in the first insights block cost it its place; this is the second block, where
  // takeaways is simply missing. Both cases mean no list.
  EXPECT_EQ(insights.takeaways, std::nullopt);
  EXPECT_EQ(insights.comparisons, (std::vector<BoardComparison>{{.label = "召回", .from = "72%", .to = "85%",
                                                                 .delta = "+13pt", .direction = BoardDirection::down}}));

  const auto& followups = std::get<FollowupsBlock>(b.blocks[5].value());
  EXPECT_EQ(followups.decisions, std::nullopt);
  EXPECT_EQ(followups.questions, std::nullopt);
  ASSERT_TRUE(followups.actions);
  const BoardAction& a = (*followups.actions)[0];
  EXPECT_EQ(a.assignee, "对方") << "placeholders are removed from stances only";
  EXPECT_EQ(a.due, std::nullopt);
  EXPECT_TRUE(a.done);
  // Ref 1 points to the second line, 1000 to 2000 ms.
  EXPECT_EQ(a.evidence, (EvidenceRef{1000, 2000}));
  EXPECT_FALSE((*followups.actions)[1].done);

  const auto& perspectives = std::get<PerspectivesBlock>(b.blocks[6].value());
  ASSERT_EQ(perspectives.items.size(), 1u) << "a point without stances goes";
  const BoardFocus& focus = perspectives.items[0];
  // The name is trimmed before it is looked up, so " 反对者 " is recognised as a placeholder and
  // removed, while the stance itself remains.
  EXPECT_EQ(focus.stances[0].who, std::nullopt);
  EXPECT_EQ(focus.stances[0].tone, StanceTone::against);
  EXPECT_EQ(focus.stances[1].who, "王晓");
  // "For" is not accepted in this case, and a stance has no default tone to fall back to.
  EXPECT_EQ(focus.stances[1].tone, std::nullopt);
  EXPECT_EQ(focus.stances[2].who, std::nullopt);
  EXPECT_EQ(focus.resolution, std::nullopt);
  // An absent resolved stays unset, so unknown can be told from unresolved. The flags done, mile
  // and pick become false instead.
  EXPECT_EQ(focus.resolved, std::nullopt);
  EXPECT_EQ(focus.evidence, (EvidenceRef{5000, 6000}));

  const auto& options = std::get<OptionsBlock>(b.blocks[7].value());
  // The title is optional and trimmed, whereas the dims, option names and cell texts keep their
  // spaces.
  EXPECT_EQ(options.title, "选型");
  EXPECT_EQ(options.dims, std::vector<std::string>{" 成本 "});
  ASSERT_EQ(options.options.size(), 3u) << "an option without cells stays";
  EXPECT_EQ(options.options[0].name, " A ");
  EXPECT_EQ(options.options[0].cells, (std::vector<BoardCell>{{" 低 ", CellTone::good}}));
  EXPECT_TRUE(options.options[0].pick);
  EXPECT_EQ(options.options[0].evidence, (EvidenceRef{4000, 5000}));
  // "Bad" does not match a tone because of its case; the cell keeps its text without one.
  EXPECT_EQ(options.options[1].cells[0].tone, std::nullopt);
  EXPECT_FALSE(options.options[1].pick);
  EXPECT_TRUE(options.options[2].cells.empty());
}

// The same reply is converted twice and holds two equal points, so identifiers derived from the
// content would collide.
TEST(BoardMaterialize, EveryBlockAndItemGetsANewIdentifier) {
  const std::string reply = R"({"type": "topics", "items": [{"title": "t", "points": [{"text": "p"}, {"text": "p"}]}]})";
  const auto first = only<TopicsBlock>(board(reply));
  const auto second = only<TopicsBlock>(board(reply));
  // Two blocks, two items and two points of the first conversion; a set drops duplicates, so six
  // entries mean six different identifiers.
  const std::set<UUID> ids{first.id, second.id, first.items[0].id, second.items[0].id, first.items[0].points[0].id,
                           first.items[0].points[1].id};
  EXPECT_EQ(ids.size(), 6u);
}

TEST(BoardMaterialize, PlaceholdersAreBuiltOnceUnderConcurrentFirstUse) {
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value, because the loop variable changes while the threads run.
    // Equal addresses later show that all threads got the same set.
    threads.emplace_back([&seen, i] { seen[i] = &BoardMaterialize::whoPlaceholders(); });
  }
  // All threads are joined before the results are read, which also makes their writes visible
  // here.
  for (auto& thread : threads) thread.join();
  for (const void* set : seen) EXPECT_EQ(set, seen[0]);
  // Pins the exact contents: adding a word here means that stances naming it lose their speaker.
  EXPECT_EQ(BoardMaterialize::whoPlaceholders(),
            (std::unordered_set<std::string>{"反对者", "反方", "支持者", "正方", "某人", "某方", "对方", "另一方", "他人", "有人"}));
}

}  // namespace
}  // namespace vorn
