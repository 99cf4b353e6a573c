// The board and export paths that run per meeting: reading a stored board, listing its
// texts for the search index, and rendering a long meeting as Markdown.

#include <benchmark/benchmark.h>

#include "Engines/Export/ExportRenderer.hpp"
#include "Models/Board/SummaryBoard.hpp"

namespace {

using namespace vorn;

// A large board: every kind, each with n items.
SummaryBoard bigBoard(int n) {
  // The size grows with n in three of the four blocks: n = 200 gives 200 topics, 200 milestones,
  // 200 decisions and 200 actions, beside one fixed headline block.
  SummaryBoard board;
  TopicsBlock topics{.id = UUID::random()};
  TimelineBlock timeline{.id = UUID::random()};
  // Both lists start empty but present, because the loop pushes straight into them through ->.
  FollowupsBlock followups{.id = UUID::random(), .decisions = std::vector<BoardText>{}, .actions = std::vector<BoardAction>{}};
  for (int i = 0; i < n; ++i) {
    topics.items.push_back(BoardTopic{.id = UUID::random(), .title = "Topic " + std::to_string(i),
                                      .points = {BoardPoint{.id = UUID::random(), .label = "Risk", .text = "Tests are late in week " + std::to_string(i), .emphases = {"late"}}},
                                      .badge = "At risk"});
    timeline.items.push_back(BoardMilestone{.id = UUID::random(), .date = "week " + std::to_string(i), .title = "Beta",
                                            .state = TimelineState::future, .owner = "Lin", .mile = i % 2 == 0});
    followups.decisions->push_back(BoardText{.id = UUID::random(), .text = "Decision " + std::to_string(i), .emphases = {}});
    followups.actions->push_back(BoardAction{.id = UUID::random(), .text = "Action " + std::to_string(i), .assignee = "Ana", .done = false});
  }
  // Put together after the loop, since the board takes the blocks as they stand here; items pushed
  // later would not reach it.
  board.blocks = {HeroBlock{.id = UUID::random(), .headline = "Ship on Friday", .overview = "Scope frozen", .emphasis = {}},
                  topics, timeline, followups};
  return board;
}

// The board is built and encoded once, before timing starts, so an iteration covers parsing the
// JSON and freeing the result.
void BM_BoardDecode(benchmark::State& state) {
  const std::string bytes = bigBoard(static_cast<int>(state.range(0))).encodedJSON();
  for (auto _ : state) benchmark::DoNotOptimize(SummaryBoard::decodeJSON(bytes));
  // Counts the JSON's length once per iteration, which turns the time into a throughput that can
  // be compared across the two board sizes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
// The sizes are 20 times apart, so a time that grows by much more than that points to work that is
// not linear in the items.
BENCHMARK(BM_BoardDecode)->Arg(10)->Arg(200);

// The reverse of the decoding run: one board is reused, and each iteration builds a new JSON
// string from it.
void BM_BoardEncode(benchmark::State& state) {
  const SummaryBoard board = bigBoard(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(board.encodedJSON());
}
BENCHMARK(BM_BoardEncode)->Arg(10)->Arg(200);

// The board stays unchanged between iterations, so each one repeats the same walk over its blocks.
void BM_BoardAllTexts(benchmark::State& state) {
  const SummaryBoard board = bigBoard(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(board.allTexts());
}
BENCHMARK(BM_BoardAllTexts)->Arg(10)->Arg(200);

// A two-hour meeting: one utterance every 4 s.
void BM_MarkdownExport(benchmark::State& state) {
  Meeting meeting;
  meeting.title = "Quarterly planning";
  meeting.durationMs = 7'200'000;
  Transcript transcript;
  transcript.speakers = {Speaker{.id = UUID::random(), .name = "Lin", .isMe = false, .colorIndex = 0}};
  // 1,800 utterances at 4,000 ms apart fill the 7,200,000 ms set above; the last starts at
  // 7,196,000.
  for (int i = 0; i < 1800; ++i) {
    Utterance u;
    u.id = UUID::random();
    // Taken from the speaker stored above, not a new random id, so every utterance points to a
    // speaker the transcript lists.
    u.speakerID = transcript.speakers[0].id;
    u.startMs = i * 4000;
    u.rawText = "We should ship the beta once the tests are green, probably next week.";
    transcript.utterances.push_back(std::move(u));
  }
  const ExportOptions options{.format = ExportFormat::markdown, .includeSummary = true, .includeTranscript = true,
                              .includeTimestamps = true, .includeSpeakers = true};
  // Meeting, transcript and options are shared by all iterations, so building the 1,800 utterances
  // is not part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(ExportRenderer::markdown(meeting, &transcript, nullptr, {}, options));
}
BENCHMARK(BM_MarkdownExport);

}  // namespace
