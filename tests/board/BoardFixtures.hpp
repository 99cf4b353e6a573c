/*
 * Builds one board in memory with seven blocks, each of a different kind, from constants alone, so
 * every call gives equal content. Identifiers follow the nesting: block 3 holds topic 31, which
 * holds points 311 and 312. Where a list has two entries, the second usually leaves fields out, so
 * code that handles the board meets both set and absent values. Changing a value, an identifier or
 * the block order changes whatever bytes a test has pinned for this board.
 */
#pragma once
// Small boards for the tests: fixed identifiers so encoded bytes can be compared.

#include <string>

#include "Models/Board/SummaryBoard.hpp"
#include "support/FixedUUID.hpp"

namespace vorn::test {

using testing::uuid;

// Every field of every kind set, optional values included.
inline SummaryBoard fullBoard() {
  // One time range is reused wherever evidence is set; entries without it leave the field at its
  // default.
  EvidenceRef ev{.startMs = 1000, .endMs = 2500};
  // The emphasis is a word taken from the overview text, and later blocks keep to this: "late" and
  // "code" also occur in their own texts. The second metric has no unit, delta or direction.
  HeroBlock hero{.id = uuid(1),
                 .headline = "Ship on Friday",
                 .overview = "Scope is frozen",
                 .emphasis = {"frozen"},
                 .metrics = std::vector<BoardMetric>{
                     {.value = "3.2", .label = "Revenue", .unit = "M", .delta = "+12%", .direction = BoardDirection::up},
                     {.value = "7", .label = "Bugs"}}};
  // The figures are strings, but they agree: 80 - 120 is -40, with direction down.
  InsightsBlock insights{
      .id = uuid(2),
      .takeaways = std::vector<BoardText>{{.id = uuid(21), .text = "Freeze scope", .emphases = {}, .evidence = ev}},
      .comparisons = std::vector<BoardComparison>{
          {.label = "Latency", .from = "120", .to = "80", .unit = "ms", .delta = "-40", .direction = BoardDirection::down}}};
  TopicsBlock topics{
      .id = uuid(3),
      .items = {BoardTopic{.id = uuid(31),
                           .title = "Scope",
                           .points = {BoardPoint{.id = uuid(311), .label = "Risk", .text = "Tests are late", .emphases = {"late"}, .evidence = ev},
                                      BoardPoint{.id = uuid(312), .text = "Docs done", .emphases = {}}},
                           .icon = BoardIcon::flask,
                           .tone = BoardTone::slate,
                           .badge = "At risk",
                           .metric = BoardHighlight{.value = "2", .label = "weeks"}}}};
  // The dates are free text, so they cannot be parsed or sorted as calendar days.
  TimelineBlock timeline{
      .id = uuid(4),
      .items = {BoardMilestone{.id = uuid(41), .date = "week 12", .title = "Beta", .state = TimelineState::active,
                               .stateLabel = "in progress", .owner = "Lin", .mile = true, .evidence = ev},
                BoardMilestone{.id = uuid(42), .date = "mid-March", .title = "GA", .state = TimelineState::future, .mile = false}}};
  // The three lists share one run of identifiers, 51 to 54, so none repeats within the block.
  FollowupsBlock followups{
      .id = uuid(5),
      .decisions = std::vector<BoardText>{{.id = uuid(51), .text = "Freeze code", .emphases = {"code"}}},
      .actions = std::vector<BoardAction>{{.id = uuid(52), .text = "Write notes", .assignee = "Lin", .due = "Thu", .done = false, .evidence = ev},
                                          {.id = uuid(53), .text = "Book room", .done = true}},
      .questions = std::vector<BoardText>{{.id = uuid(54), .text = "Who signs off?", .emphases = {}}}};
  // A resolution text is present while resolved is false, so neither can be worked out from the
  // other.
  PerspectivesBlock perspectives{
      .id = uuid(6),
      .items = {BoardFocus{.id = uuid(61), .focus = "Release date", .stances = {
                               BoardStance{.id = uuid(611), .text = "Ship now", .who = "Ana", .tone = StanceTone::for_, .evidence = ev},
                               BoardStance{.id = uuid(612), .text = "Wait a week", .tone = StanceTone::against}},
                           .resolution = "Ship Friday", .resolved = false, .evidence = ev}}};
  // The rows are shorter than the three dims: one option has two cells and the other has one,
  // without a tone. Code that pairs cells with dims by index has to allow for the gap.
  OptionsBlock options{
      .id = uuid(7),
      .title = "Vendors",
      .dims = {"Cost", "Speed", "Support"},
      .options = {BoardOption{.id = uuid(71), .name = "Acme", .cells = {{.text = "Low", .tone = CellTone::good}, {.text = "Slow", .tone = CellTone::bad}}, .pick = true, .evidence = ev},
                  BoardOption{.id = uuid(72), .name = "Globex", .cells = {{.text = "High"}}, .pick = false}}};
  return SummaryBoard{.blocks = {hero, insights, topics, timeline, followups, perspectives, options}};
}

}  // namespace vorn::test
