// Numbered lines and the chunk splitter.

#include <gtest/gtest.h>

#include <limits>

#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using testing::line;
using testing::speaker;
using Range = SummaryEngine::LineRange;

// The two arguments replace the store's chunk budget and overlap, and the other options stay at
// store values. The null first argument is enough here because the tests below split and count
// lines without a model call.
SummaryEngine engine(std::int64_t budget, std::int64_t overlap) {
  SummaryEngine::Options options = testing::storeOptions();
  options.chunkBudgetChars = budget;
  options.overlapUtterances = overlap;
  return SummaryEngine(nullptr, options);
}

// Lines of exactly the given character counts.
std::vector<std::string> linesOf(const std::vector<int>& lengths) {
  std::vector<std::string> lines;
  for (int length : lengths) lines.emplace_back(static_cast<std::size_t>(length), 'x');
  return lines;
}

// Numbers follow the live list: five utterances lose an echo and a deleted line, so the last one
// is 2 and not 4. An edited text wins over the original, the first entry wins when two speakers
// share an id, an empty name stays empty, and an unknown speaker becomes "?". Line breaks and
// blanks in a text are kept.
TEST(SummaryLines, NumberedLineFormat) {
  Transcript t;
  t.speakers = {speaker(1, "Ann"), speaker(2, ""), speaker(1, "Ann again")};
  t.utterances = {line(1, 0, "hello"), testing::echo(line(2, 500, "echo")), testing::deleted(line(1, 700, "gone")),
                  line(2, 1500, " two\nlines "), line(7, 62'500, "who?")};
  t.utterances[3].editedText = " two\nlines ";
  t.utterances[0].editedText = "hello, edited";

  const auto live = SummaryEngine::liveUtterances(t);
  ASSERT_EQ(live.size(), 3u) << "echoes and deleted lines have no number";
  EXPECT_EQ(SummaryEngine::numberedLines(live, t.speakers),
            (std::vector<std::string>{"[0] [00:00] Ann: hello, edited", "[1] [00:01] :  two\nlines ",
                                      "[2] [01:02] ?: who?"}));

  // Position 12, 62.5 s, a speaker no one has.
  std::vector<Utterance> twelve(13, line(1, 0, "x"));
  twelve[12] = line(9, 62'500, "text");
  EXPECT_EQ(SummaryEngine::numberedLines(twelve, t.speakers)[12], "[12] [01:02] ?: text");
}

// Milliseconds are cut to whole seconds, not rounded, so 59,999 ms is still 00:59. The hour field
// appears from 3,600,000 ms on and has no leading zero.
TEST(SummaryLines, StartTimes) {
  const struct {
    std::int64_t ms;
    const char* shown;
  } rows[] = {{0, "00:00"}, {59'999, "00:59"}, {3'599'999, "59:59"}, {3'600'000, "1:00:00"}, {36'000'000, "10:00:00"}};
  for (const auto& row : rows) {
    const auto lines = SummaryEngine::numberedLines({line(1, row.ms, "t")}, {speaker(1, "A")});
    EXPECT_EQ(lines[0], std::string("[0] [") + row.shown + "] A: t") << row.ms;
  }
}

// A chunk takes lines while their sum stays within the budget, but at least one line even when
// that line is too long. The next chunk starts at the previous upper bound minus the overlap, and
// no earlier than one line after the previous start, which guarantees progress. With budget 10 and
// overlap 1, lines of 4 give 0 to 2 (8 characters), then a start at 2 - 1 = 1.
TEST(SummaryLines, ChunkRanges) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::vector<int> lengths;
    std::int64_t budget, overlap;
    std::vector<Range> ranges;
  } rows[] = {
      {"overlap one", {4, 4, 4, 4}, 10, 1, {{0, 2}, {1, 3}, {2, 4}}},
      {"overlap zero", {4, 4, 4, 4}, 10, 0, {{0, 2}, {2, 4}}},
      {"a long first line alone", {12, 3, 3}, 10, 6, {{0, 1}, {1, 3}}},
      {"a long line makes a run of chunks ending before it",
       {3, 3, 3, 3, 3, 3, 3, 3, 20, 3, 3},
       10,
       2,
       {{0, 3}, {1, 4}, {2, 5}, {3, 6}, {4, 7}, {5, 8}, {6, 8}, {7, 8}, {8, 9}, {9, 11}}},
      {"exactly the budget", {5, 5}, 10, 0, {{0, 2}}},
      {"one character more", {5, 6}, 10, 0, {{0, 1}, {1, 2}}},
      {"one line over the budget", {20}, 10, 3, {{0, 1}}},
      {"no lines", {}, 0, 6, {{0, 0}}},
      {"no lines, negative budget", {}, -1, 6, {}},
      {"zero budget", {3, 3, 3}, 0, 0, {{0, 1}, {1, 2}, {2, 3}}},
      {"negative budget", {3, 3, 3}, -5, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {"negative overlap skips lines", {3, 3, 3, 3, 3, 3, 3}, 6, -1, {{0, 2}, {3, 5}, {6, 7}}},
      {"overlap as large as a chunk", {3, 3, 3, 3, 3}, 6, 10, {{0, 2}, {1, 3}, {2, 4}, {3, 5}}},
      {"largest overlap", {3, 3, 3, 3}, 6, max, {{0, 2}, {1, 3}, {2, 4}}},
      {"smallest overlap", {3, 3, 3, 3}, 6, min, {{0, 2}}},
      {"largest budget", {3, 3, 3, 3}, max, 0, {{0, 4}}},
      {"smallest budget", {3, 3}, min, min, {{0, 1}}},
  };
  for (const auto& row : rows) {
    // The rows with extreme overlaps need a next start that does not wrap around: 2 minus the
    // smallest 64-bit value overflows, and the expected result is that the split ends after {0,
    // 2}.
    EXPECT_EQ(engine(row.budget, row.overlap).chunkRanges(linesOf(row.lengths)), row.ranges) << row.name;
  }
}

TEST(SummaryLines, LengthsAreUserPerceivedCharacters) {
  // "[0] [00:00] A: " is 15 characters; each text below is one more.
  for (const char* text : {"中", "e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "x"}) {
    const auto lines = SummaryEngine::numberedLines({line(1, 0, text), line(1, 1000, text)}, {speaker(1, "A")});
    // Two lines of 16 characters fill 32 exactly, so no separator between lines is counted. At 31
    // the second line moves to its own chunk. Counting bytes or code points would split the
    // accented and emoji rows already at 32.
    EXPECT_EQ(engine(32, 0).chunkRanges(lines), (std::vector<Range>{{0, 2}})) << text;
    EXPECT_EQ(engine(31, 0).chunkRanges(lines), (std::vector<Range>{{0, 1}, {1, 2}})) << text;
  }
}

TEST(SummaryLines, IsMultiChunk) {
  Transcript silent = testing::transcriptOf(3);
  for (auto& u : silent.utterances) u = testing::echo(u);
  silent.utterances[1] = testing::deleted(silent.utterances[1]);
  EXPECT_FALSE(engine(1, 0).isMultiChunk(silent)) << "no live line";
  EXPECT_FALSE(engine(1, 0).isMultiChunk(testing::transcriptOf(1, 100))) << "one line over the budget";
  // Each line: 15 + 4 characters.
  EXPECT_FALSE(engine(38, 0).isMultiChunk(testing::transcriptOf(2)));
  // Two lines of 19 make 38, so 37 is the largest budget that still needs a second chunk.
  EXPECT_TRUE(engine(37, 0).isMultiChunk(testing::transcriptOf(2)));
  // An edited text counts with its own length.
  Transcript edited = testing::transcriptOf(2);
  // The edited line is 15 + 2 = 17 characters and the other 19, together 36. With the original
  // text the sum would be 38 and the answer would be true.
  edited.utterances[0].editedText = "xx";
  EXPECT_FALSE(engine(36, 0).isMultiChunk(edited));
}

}  // namespace
}  // namespace vorn
