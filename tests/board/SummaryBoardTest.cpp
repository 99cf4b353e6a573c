/*
 * Tests the board model in memory: the text names of its enums, the kind, band and id that a block
 * reports, equality, and the flat list of visible texts. Most expectations rest on the full
 * fixture, whose blocks stand in the order of the kind enum with ids counting up from 1. Smaller
 * boards built in place cover the edge cases, such as empty texts, repeated texts and unset
 * optionals.
 */
#include <gtest/gtest.h>

#include "BoardFixtures.hpp"

namespace vorn {
namespace {

using testing::uuid;
using Texts = std::vector<std::string>;

// Reading an enum from text is an exact match that gives nullopt for unknown input, with no error
// and no fallback case.
TEST(BoardEnums, RawValuesMatchExactly) {
  EXPECT_EQ(fromRawValue<BoardTone>("slate"), BoardTone::slate);
  // Differences in letter case, blanks on either side and empty text are all refused, so nothing
  // is trimmed or folded before the lookup.
  for (const char* text : {"Slate", "slate ", " slate", ""}) EXPECT_EQ(fromRawValue<BoardTone>(text), std::nullopt) << text;
  EXPECT_EQ(fromRawValue<BoardIcon>("star"), std::nullopt);
  EXPECT_EQ(fromRawValue<CellTone>("neutral"), std::nullopt);
  EXPECT_EQ(fromRawValue<StanceTone>("for"), StanceTone::for_);
  EXPECT_EQ(rawValue(StanceTone::for_), "for");
  EXPECT_EQ(fromRawValue<BoardBlock::Kind>("Hero"), std::nullopt);

  // Only the ends of each list, and the size for kinds, are pinned here. A case added in the
  // middle of the tones or icons passes, while one put at either end does not.
  EXPECT_EQ(allCases<BoardTone>().front(), BoardTone::indigo);
  EXPECT_EQ(allCases<BoardTone>().back(), BoardTone::slate);
  EXPECT_EQ(allCases<BoardIcon>().front(), BoardIcon::search);
  EXPECT_EQ(allCases<BoardIcon>().back(), BoardIcon::flask);
  EXPECT_EQ(allCases<BoardBlock::Kind>().size(), 7u);
  EXPECT_EQ(allCases<BoardBlock::Kind>().front(), BoardBlock::Kind::hero);
  EXPECT_EQ(allCases<BoardBlock::Kind>().back(), BoardBlock::Kind::options);
}

TEST(BoardBlock, KindBandAndIdentityFollowTheCarriedValue) {
  const SummaryBoard board = test::fullBoard();
  // One band per fixture block, by position: the hero is head, the follow-ups at index 4 are
  // action, and the rest are body.
  const BoardBlock::Band bands[] = {BoardBlock::Band::head, BoardBlock::Band::body, BoardBlock::Band::body, BoardBlock::Band::body,
                                    BoardBlock::Band::action, BoardBlock::Band::body, BoardBlock::Band::body};
  // The index runs over the fixture but also reads bands and the list of kinds, so all three must
  // keep the same length.
  for (size_t i = 0; i < board.blocks.size(); ++i) {
    const BoardBlock& block = board.blocks[i];
    EXPECT_EQ(block.kind(), allCases<BoardBlock::Kind>()[i]) << i;
    EXPECT_EQ(block.band(), bands[i]) << rawValue(block.kind());
    // Index 0 carries uuid(1) and index 6 carries uuid(7).
    EXPECT_EQ(block.id(), uuid(static_cast<int>(i) + 1)) << rawValue(block.kind());
  }
  // Numbers just outside the range on both sides, 3 and -1, give nullopt, so the raw value is
  // checked and not simply cast.
  EXPECT_EQ(BoardBlock::bandFromRawValue(0), BoardBlock::Band::head);
  EXPECT_EQ(BoardBlock::bandFromRawValue(2), BoardBlock::Band::action);
  EXPECT_EQ(BoardBlock::bandFromRawValue(3), std::nullopt);
  EXPECT_EQ(BoardBlock::bandFromRawValue(-1), std::nullopt);
}

TEST(BoardValues, EqualityComparesEveryFieldAndTheKind) {
  const HeroBlock hero{.id = uuid(1), .headline = "h", .overview = "o", .emphasis = {}};
  const InsightsBlock insights{.id = uuid(1)};
  EXPECT_NE(BoardBlock(hero), BoardBlock(insights)) << "same id, different kinds";
  EXPECT_EQ(BoardBlock(hero).id(), BoardBlock(insights).id());

  // A copy that differs in one field, so the inequality below can have no other cause.
  HeroBlock withEmptyMetrics = hero;
  withEmptyMetrics.metrics = std::vector<BoardMetric>{};
  EXPECT_NE(hero, withEmptyMetrics) << "absent and empty lists differ";
  // A unset unit and an empty one are different values. The parentheses around the braces keep the
  // preprocessor from splitting the macro arguments at the commas inside.
  EXPECT_NE(BoardMetric({.value = "1", .label = "l"}), BoardMetric({.value = "1", .label = "l", .unit = ""}));
  EXPECT_NE(BoardText({.id = uuid(1), .text = "t", .emphases = {}}), BoardText({.id = uuid(2), .text = "t", .emphases = {}}));
  EXPECT_NE(BoardOption({.id = uuid(1), .name = "n", .cells = {}, .pick = true}), BoardOption({.id = uuid(1), .name = "n", .cells = {}, .pick = false}));

  // Both boards hold the same two blocks, so only their order can make them differ.
  const SummaryBoard forward{.blocks = {hero, insights}};
  const SummaryBoard backward{.blocks = {insights, hero}};
  EXPECT_NE(forward, backward);
}

// A board with a block is not empty even if that block has nothing to show.
TEST(SummaryBoard, EmptinessIsAboutBlocksNotTexts) {
  const SummaryBoard none{};
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.allTexts(), Texts{});
  EXPECT_EQ(SummaryBoard::decodeJSON(none.encodedJSON()), none);

  // Headline and overview are empty and so give no text, and the emphasis "x" is not collected
  // because emphases only mark other text.
  const SummaryBoard blankHero{.blocks = {HeroBlock{.id = uuid(1), .headline = "", .overview = "", .emphasis = {"x"}}}};
  EXPECT_FALSE(blankHero.isEmpty());
  EXPECT_EQ(blankHero.allTexts(), Texts{});
}

// Compares the whole list at once, so a missing, extra or misplaced text fails. "Lin" is expected
// twice, as milestone owner and as assignee, since repeats are kept.
TEST(SummaryBoard, AllTextsOfEveryKindInOrder) {
  // Units, directions, tones, icons, states, flags, emphases and ids never appear.
  const Texts expected = {
      // hero
      "Ship on Friday", "Scope is frozen", "3.2", "Revenue", "+12%", "7", "Bugs",
      // insights
      "Freeze scope", "Latency", "120", "80", "-40",
      // topics: title, badge, metric value and label, then each point's label and text
      "Scope", "At risk", "2", "weeks", "Risk", "Tests are late", "Docs done",
      // timeline
      "week 12", "Beta", "in progress", "Lin", "mid-March", "GA",
      // follow-ups: decisions, actions with assignee and due, questions
      "Freeze code", "Write notes", "Lin", "Thu", "Book room", "Who signs off?",
      // perspectives: focus, resolution, then each stance's text and who
      "Release date", "Ship Friday", "Ship now", "Ana", "Wait a week",
      // options: title, dims, then each option's name and cells
      "Vendors", "Cost", "Speed", "Support", "Acme", "Low", "Slow", "Globex", "High"};
  EXPECT_EQ(test::fullBoard().allTexts(), expected);
}

TEST(SummaryBoard, AllTextsFollowsBoardOrderAndDropsOnlyEmptyTexts) {
  // The blocks stand out of kind order on purpose, with the timeline ahead of the hero. The empty
  // owner, overview, label, delta, dim and cell text vanish, but the headline of one blank stays
  // because it is not empty. The unit "kg" is left out although it has text, and "Same" appears
  // once for each of its two blocks.
  const SummaryBoard board{.blocks = {
      TimelineBlock{.id = uuid(1), .items = {BoardMilestone{.id = uuid(11), .date = "Mon", .title = "Kickoff", .state = TimelineState::past,
                                                          .owner = "", .mile = false}}},
      HeroBlock{.id = uuid(2), .headline = " ", .overview = "", .emphasis = {},
                .metrics = std::vector<BoardMetric>{{.value = "5", .label = "", .unit = "kg", .delta = ""}}},
      InsightsBlock{.id = uuid(3), .takeaways = std::vector<BoardText>{{.id = uuid(31), .text = "Same", .emphases = {}}}},
      FollowupsBlock{.id = uuid(4), .decisions = std::vector<BoardText>{{.id = uuid(41), .text = "Same", .emphases = {}}}},
      TopicsBlock{.id = uuid(5), .items = {BoardTopic{.id = uuid(51), .title = "T", .points = {}, .metric = BoardHighlight{.value = "9", .label = "x"}}}},
      OptionsBlock{.id = uuid(6), .dims = {"", "d"}, .options = {BoardOption{.id = uuid(61), .name = "n", .cells = {{.text = ""}}, .pick = false}}},
  }};
  EXPECT_EQ(board.allTexts(), (Texts{"Mon", "Kickoff", " ", "5", "Same", "Same", "T", "9", "x", "d", "n"}));
}

}  // namespace
}  // namespace vorn
