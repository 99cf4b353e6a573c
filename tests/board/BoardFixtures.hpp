#pragma once
// Small boards for the tests: fixed identifiers so encoded bytes can be compared.

#include <string>

#include "Models/Board/SummaryBoard.hpp"

namespace vorn::test {

// 00000000-0000-0000-0000-0000000000NN
inline UUID id(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-0000-0000-%012d", n);
  return *UUID::parse(text);
}
inline std::string idText(int n) { return id(n).uuidString(); }

// Every field of every kind set, optional values included.
inline SummaryBoard fullBoard() {
  EvidenceRef ev{.startMs = 1000, .endMs = 2500};
  HeroBlock hero{.id = id(1),
                 .headline = "Ship on Friday",
                 .overview = "Scope is frozen",
                 .emphasis = {"frozen"},
                 .metrics = std::vector<BoardMetric>{
                     {.value = "3.2", .label = "Revenue", .unit = "M", .delta = "+12%", .direction = BoardDirection::up},
                     {.value = "7", .label = "Bugs"}}};
  InsightsBlock insights{
      .id = id(2),
      .takeaways = std::vector<BoardText>{{.id = id(21), .text = "Freeze scope", .emphases = {}, .evidence = ev}},
      .comparisons = std::vector<BoardComparison>{
          {.label = "Latency", .from = "120", .to = "80", .unit = "ms", .delta = "-40", .direction = BoardDirection::down}}};
  TopicsBlock topics{
      .id = id(3),
      .items = {BoardTopic{.id = id(31),
                           .title = "Scope",
                           .points = {BoardPoint{.id = id(311), .label = "Risk", .text = "Tests are late", .emphases = {"late"}, .evidence = ev},
                                      BoardPoint{.id = id(312), .text = "Docs done", .emphases = {}}},
                           .icon = BoardIcon::flask,
                           .tone = BoardTone::slate,
                           .badge = "At risk",
                           .metric = BoardHighlight{.value = "2", .label = "weeks"}}}};
  TimelineBlock timeline{
      .id = id(4),
      .items = {BoardMilestone{.id = id(41), .date = "week 12", .title = "Beta", .state = TimelineState::active,
                               .stateLabel = "in progress", .owner = "Lin", .mile = true, .evidence = ev},
                BoardMilestone{.id = id(42), .date = "mid-March", .title = "GA", .state = TimelineState::future, .mile = false}}};
  FollowupsBlock followups{
      .id = id(5),
      .decisions = std::vector<BoardText>{{.id = id(51), .text = "Freeze code", .emphases = {"code"}}},
      .actions = std::vector<BoardAction>{{.id = id(52), .text = "Write notes", .assignee = "Lin", .due = "Thu", .done = false, .evidence = ev},
                                          {.id = id(53), .text = "Book room", .done = true}},
      .questions = std::vector<BoardText>{{.id = id(54), .text = "Who signs off?", .emphases = {}}}};
  PerspectivesBlock perspectives{
      .id = id(6),
      .items = {BoardFocus{.id = id(61), .focus = "Release date", .stances = {
                               BoardStance{.id = id(611), .text = "Ship now", .who = "Ana", .tone = StanceTone::for_, .evidence = ev},
                               BoardStance{.id = id(612), .text = "Wait a week", .tone = StanceTone::against}},
                           .resolution = "Ship Friday", .resolved = false, .evidence = ev}}};
  OptionsBlock options{
      .id = id(7),
      .title = "Vendors",
      .dims = {"Cost", "Speed", "Support"},
      .options = {BoardOption{.id = id(71), .name = "Acme", .cells = {{.text = "Low", .tone = CellTone::good}, {.text = "Slow", .tone = CellTone::bad}}, .pick = true, .evidence = ev},
                  BoardOption{.id = id(72), .name = "Globex", .cells = {{.text = "High"}}, .pick = false}}};
  return SummaryBoard{.blocks = {hero, insights, topics, timeline, followups, perspectives, options}};
}

}  // namespace vorn::test
