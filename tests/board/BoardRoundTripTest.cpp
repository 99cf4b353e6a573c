// Boards built at random (fixed seeds) from every field combination: each must read back
// equal to what was written, and its visible texts must survive the trip unchanged.

#include <gtest/gtest.h>

#include <random>

#include "Models/Board/SummaryBoard.hpp"

namespace vorn {
namespace {

// Builds boards from one random engine, so a seed fixes the whole sequence of draws and a failing
// board can be rebuilt from its seed. The standard fixes the numbers mt19937 yields but not how
// uniform_int_distribution maps them, so another standard library may build different boards from
// the same seeds.
class RandomBoard {
 public:
  explicit RandomBoard(unsigned seed) : rng_(seed) {}

  // Draws zero to nine blocks, so empty boards occur and kinds can repeat or be missing.
  SummaryBoard board() {
    SummaryBoard b;
    const int count = pick(0, 9);
    for (int i = 0; i < count; ++i) b.blocks.push_back(block());
    return b;
  }

 private:
  // Both ends are included and low must not exceed high, which is why callers that pick an index
  // pass the size minus one.
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool coin() { return pick(0, 1) == 1; }

  UUID id() {
    UUID u;
    // Draws an int and narrows it, since uniform_int_distribution is not defined for 8-bit types.
    // No version or variant bits are set, so ids must survive as arbitrary bytes.
    for (auto& byte : u.bytes) byte = static_cast<std::uint8_t>(pick(0, 255));
    return u;
  }
  // Joins zero to three pieces. The result is empty when none are drawn or when only the empty
  // piece is.
  std::string text() {
    // The pieces are chosen to strain escaping and encoding: quote, backslash, newline, tab and a
    // control character must be escaped in JSON, and the rocket lies outside the 16-bit range. The
    // two forms of é look alike but differ in bytes, so normalising text on the way would break
    // equality.
    static const char* pieces[] = {"", " ", "a", "Q3", "+12%", "会议", "\"quoted\"", "back\\slash", "line\nbreak",
                                   "tab\t", "\u00e9", "e\u0301", "\U0001F680", "/", "\x01"};
    std::string out;
    for (int n = pick(0, 3); n > 0; --n) out += pieces[pick(0, std::size(pieces) - 1)];
    return out;
  }
  // When set, the text may still be empty, so both an absent key and "" get exercised.
  std::optional<std::string> maybeText() { return coin() ? std::optional(text()) : std::nullopt; }
  std::vector<std::string> texts() {
    std::vector<std::string> out(pick(0, 3));
    for (auto& t : out) t = text();
    return out;
  }
  // Calls make once per element, so the elements differ. The decltype only names the element type
  // and draws nothing.
  template <class F>
  auto list(F make) {
    std::vector<decltype(make())> out;
    for (int n = pick(0, 3); n > 0; --n) out.push_back(make());
    return out;
  }
  // Gives three outcomes: no list, an empty list, or one to three elements.
  template <class F>
  auto maybeList(F make) {
    return coin() ? std::optional(list(make)) : std::nullopt;
  }
  // Yields nothing half the time, otherwise one case with equal chance. The enum needs at least
  // one case, or the upper bound would be -1.
  template <class E>
  std::optional<E> maybeCase() {
    if (coin()) return std::nullopt;
    const auto& cases = allCases<E>();
    return cases[pick(0, static_cast<int>(cases.size()) - 1)];
  }
  std::optional<EvidenceRef> evidence() {
    if (coin()) return std::nullopt;
    // The two ends are independent, so the end can lie before the start, as in 900000 and 1. Ends
    // are powers of two up to 2^62, far beyond 32 bits; a shift by 63 would leave the positive
    // range of the signed type.
    return EvidenceRef{.startMs = pick(-5, 1'000'000), .endMs = std::int64_t{1} << pick(0, 62)};
  }
  BoardText boardText() { return {.id = id(), .text = text(), .emphases = texts(), .evidence = evidence()}; }

  // Each of the seven kinds has the same chance. A new kind needs both a case here and a higher
  // upper bound, or it is never drawn.
  BoardBlock block() {
    switch (pick(0, 6)) {
      case 0:
        // Initializers inside braces are evaluated from left to right, nested lambdas included, so
        // the draws keep a fixed order. Reordering fields or adding one changes what a seed
        // produces.
        return HeroBlock{.id = id(), .headline = text(), .overview = text(), .emphasis = texts(), .metrics = maybeList([&] {
                           return BoardMetric{.value = text(), .label = text(), .unit = maybeText(), .delta = maybeText(),
                                              .direction = maybeCase<BoardDirection>()};
                         })};
      case 1:
        return InsightsBlock{.id = id(), .takeaways = maybeList([&] { return boardText(); }), .comparisons = maybeList([&] {
                               return BoardComparison{.label = text(), .from = text(), .to = text(), .unit = maybeText(),
                                                      .delta = maybeText(), .direction = maybeCase<BoardDirection>()};
                             })};
      case 2:
        return TopicsBlock{.id = id(), .items = list([&] {
                             return BoardTopic{.id = id(), .title = text(), .points = list([&] {
                                                 return BoardPoint{.id = id(), .label = maybeText(), .text = text(),
                                                                   .emphases = texts(), .evidence = evidence()};
                                               }),
                                               .icon = maybeCase<BoardIcon>(), .tone = maybeCase<BoardTone>(), .badge = maybeText(),
                                               .metric = coin() ? std::optional(BoardHighlight{.value = text(), .label = text()})
                                                                : std::nullopt};
                           })};
      case 3:
        // The state is required, so an empty draw falls back to past, which therefore turns up in
        // more than half of the milestones on average.
        return TimelineBlock{.id = id(), .items = list([&] {
                               return BoardMilestone{.id = id(), .date = text(), .title = text(),
                                                     .state = maybeCase<TimelineState>().value_or(TimelineState::past),
                                                     .stateLabel = maybeText(), .owner = maybeText(), .mile = coin(), .evidence = evidence()};
                             })};
      case 4:
        return FollowupsBlock{.id = id(), .decisions = maybeList([&] { return boardText(); }), .actions = maybeList([&] {
                                return BoardAction{.id = id(), .text = text(), .assignee = maybeText(), .due = maybeText(),
                                                   .done = coin(), .evidence = evidence()};
                              }),
                              .questions = maybeList([&] { return boardText(); })};
      case 5:
        // The optional flag "resolved" is unset half the time, and true or false a quarter of the
        // time each.
        return PerspectivesBlock{.id = id(), .items = list([&] {
                                   return BoardFocus{.id = id(), .focus = text(), .stances = list([&] {
                                                       return BoardStance{.id = id(), .text = text(), .who = maybeText(),
                                                                          .tone = maybeCase<StanceTone>(), .evidence = evidence()};
                                                     }),
                                                     .resolution = maybeText(), .resolved = coin() ? std::optional(coin()) : std::nullopt,
                                                     .evidence = evidence()};
                                 })};
      default:
        return OptionsBlock{.id = id(), .title = maybeText(), .dims = texts(), .options = list([&] {
                              return BoardOption{.id = id(), .name = text(), .cells = list([&] {
                                                   return BoardCell{.text = text(), .tone = maybeCase<CellTone>()};
                                                 }),
                                                 .pick = coin(), .evidence = evidence()};
                            })};
    }
  }

  std::mt19937 rng_;
};

// Stops at the first failing seed and prints the seed with the JSON, enough to repeat the case
// alone.
TEST(BoardRoundTrip, RandomBoardsReadBackEqual) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const SummaryBoard board = RandomBoard(seed).board();
    const std::string bytes = board.encodedJSON();
    // Declared outside the macro because the assignment runs in a nested scope and the result is
    // needed below.
    SummaryBoard back;
    ASSERT_NO_THROW(back = SummaryBoard::decodeJSON(bytes)) << "seed " << seed << ": " << bytes;
    ASSERT_EQ(back, board) << "seed " << seed << ": " << bytes;
    ASSERT_EQ(back.allTexts(), board.allTexts()) << "seed " << seed;
    // Random texts are often empty, so this also shows that allTexts leaves those out.
    for (const auto& text : board.allTexts()) ASSERT_FALSE(text.empty()) << "seed " << seed;
    // Encoding the decoded board again must give the same bytes, which would expose a difference
    // that equality does not see.
    ASSERT_EQ(back.encodedJSON(), bytes) << "seed " << seed << ": writing is deterministic";
  }
}

}  // namespace
}  // namespace vorn
