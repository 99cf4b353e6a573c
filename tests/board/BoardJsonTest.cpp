/*
 * Checks the JSON form of a summary board from both sides, writing and reading. The writing tests
 * encode values built in code and compare the bytes with literal text, so key order, omitted keys
 * and spacing are all part of the contract. The reading tests feed hand-written documents to the
 * decoder: null or missing optional values and unknown keys are accepted, while a bad or missing
 * required value makes the whole decode throw JSONDecodingError. That error carries a path, which
 * the last test searches for the place of the failure. Each test builds its own data, so they can
 * run in any order.
 */
#include <gtest/gtest.h>

#include "BoardFixtures.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"

namespace vorn {
namespace {

using testing::uuid;
using testing::uuidText;

// Encodes each block of the full fixture by itself, checks how its bytes begin, then decodes them
// again. The kind and id used for the expected prefix come from the block, so the loop needs no
// table of its own.
TEST(BoardJson, EveryKindRoundTripsWithTypeWrittenFirst) {
  const SummaryBoard board = test::fullBoard();
  // An empty fixture would make the loop below pass without checking anything, so the count is
  // asserted first, and a wrong count ends the test.
  ASSERT_EQ(board.blocks.size(), 7u);
  for (const BoardBlock& block : board.blocks) {
    const std::string kind(rawValue(block.kind()));
    const std::string bytes = encodeJSON(block);
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: the result is 0 on a match and npos otherwise. A hero block must therefore begin with
    // {"type":"hero","id":" and its UUID, whatever follows.
    EXPECT_EQ(bytes.rfind("{\"type\":\"" + kind + "\",\"id\":\"" + block.id().uuidString() + "\"", 0), 0u) << bytes;
    // Only the bytes are passed on, so the decoder has to choose the right block type from the
    // "type" value alone. Equality then covers the kind as well as the fields.
    EXPECT_EQ(decodeJSON<BoardBlock>(bytes), block) << kind;
  }
  // The loop covers single blocks; this covers the surrounding "blocks" array and the order inside
  // it.
  EXPECT_EQ(SummaryBoard::decodeJSON(board.encodedJSON()), board);
}

// Pins which keys are written. An optional that holds nothing leaves no key at all, an optional
// that holds an empty list or string is written as [] or "", and a required field is written even
// when it is empty or false.
TEST(BoardJson, WritesExactlyThePresentKeysInFieldOrder) {
  // Both texts are compared byte for byte, so an added space or two swapped keys fails a row even
  // though the JSON would mean the same.
  struct Row {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  // The id is spliced between raw string pieces: the piece before it ends with the opening quote
  // of the value, and the piece after it starts with the closing quote. An id that is the last key
  // is therefore followed by "} and any other by ",".
  const std::string i1 = uuidText(1);
  // Several rows differ in one point only. The first hero leaves metrics unset and gets no key,
  // while the second holds an empty vector and gets "metrics":[]. Topics without items still write
  // "items":[] because that list is required, whereas insights without lists stop after the id.
  // StanceTone::for_ has its underscore because "for" is a C++ keyword; the JSON text is plain
  // "for".
  const Row rows[] = {
      {"hero without metrics", encodeJSON(BoardBlock(HeroBlock{.id = uuid(1), .headline = "", .overview = "", .emphasis = {}})),
       R"({"type":"hero","id":")" + i1 + R"(","headline":"","overview":"","emphasis":[]})"},
      {"hero with empty metrics",
       encodeJSON(BoardBlock(HeroBlock{.id = uuid(1), .headline = "h", .overview = "o", .emphasis = {"o"}, .metrics = std::vector<BoardMetric>{}})),
       R"({"type":"hero","id":")" + i1 + R"(","headline":"h","overview":"o","emphasis":["o"],"metrics":[]})"},
      {"insights with nothing", encodeJSON(BoardBlock(InsightsBlock{.id = uuid(1)})), R"({"type":"insights","id":")" + i1 + R"("})"},
      {"followups with nothing", encodeJSON(BoardBlock(FollowupsBlock{.id = uuid(1)})), R"({"type":"followups","id":")" + i1 + R"("})"},
      {"followups with empty decisions", encodeJSON(BoardBlock(FollowupsBlock{.id = uuid(1), .decisions = std::vector<BoardText>{}})),
       R"({"type":"followups","id":")" + i1 + R"(","decisions":[]})"},
      {"empty topics", encodeJSON(BoardBlock(TopicsBlock{.id = uuid(1)})), R"({"type":"topics","id":")" + i1 + R"(","items":[]})"},
      {"options without title", encodeJSON(BoardBlock(OptionsBlock{.id = uuid(1), .dims = {"a", "b", "c"}, .options = {}})),
       R"({"type":"options","id":")" + i1 + R"(","dims":["a","b","c"],"options":[]})"},
      {"metric of value and label", encodeJSON(BoardMetric{.value = "3", .label = "x"}), R"({"value":"3","label":"x"})"},
      {"comparison in full", encodeJSON(BoardComparison{.label = "l", .from = "1", .to = "1", .unit = "u", .delta = "0", .direction = BoardDirection::flat}),
       R"({"label":"l","from":"1","to":"1","unit":"u","delta":"0","direction":"flat"})"},
      {"text with empty emphases", encodeJSON(BoardText{.id = uuid(1), .text = "t", .emphases = {}}),
       R"({"id":")" + i1 + R"(","text":"t","emphases":[]})"},
      {"point with empty label", encodeJSON(BoardPoint{.id = uuid(1), .label = "", .text = "t", .emphases = {}, .evidence = EvidenceRef{.startMs = 5, .endMs = 9}}),
       R"({"id":")" + i1 + R"(","label":"","text":"t","emphases":[],"evidence":{"startMs":5,"endMs":9}})"},
      {"card of id, title, points", encodeJSON(BoardTopic{.id = uuid(1), .title = "T", .points = {}}),
       R"({"id":")" + i1 + R"(","title":"T","points":[]})"},
      {"card with empty badge", encodeJSON(BoardTopic{.id = uuid(1), .title = "T", .points = {}, .badge = ""}),
       R"({"id":")" + i1 + R"(","title":"T","points":[],"badge":""})"},
      {"milestone that is no milestone", encodeJSON(BoardMilestone{.id = uuid(1), .date = "Fri", .title = "T", .state = TimelineState::past, .mile = false}),
       R"({"id":")" + i1 + R"(","date":"Fri","title":"T","state":"past","mile":false})"},
      {"open action", encodeJSON(BoardAction{.id = uuid(1), .text = "t", .assignee = "", .done = false}),
       R"({"id":")" + i1 + R"(","text":"t","assignee":"","done":false})"},
      {"unresolved focus", encodeJSON(BoardFocus{.id = uuid(1), .focus = "f", .stances = {}, .resolved = false}),
       R"({"id":")" + i1 + R"(","focus":"f","stances":[],"resolved":false})"},
      {"stance of id and text", encodeJSON(BoardStance{.id = uuid(1), .text = "t"}), R"({"id":")" + i1 + R"(","text":"t"})"},
      {"stance for", encodeJSON(BoardStance{.id = uuid(1), .text = "t", .tone = StanceTone::for_}),
       R"({"id":")" + i1 + R"(","text":"t","tone":"for"})"},
      {"empty board", SummaryBoard{}.encodedJSON(), R"({"blocks":[]})"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports all differing rows, each by
  // its name.
  for (const auto& row : rows) EXPECT_EQ(row.bytes, row.expected) << row.name;
}

// Reads one document that packs the tolerated irregularities into five blocks and compares the
// result with a board built in code.
TEST(BoardJson, OptionalNullsAndUnknownKeysReadLeniently) {
  // All five blocks share the first id and the nested items share the second, so this test also
  // relies on the decoder accepting repeated ids.
  const std::string i1 = uuidText(1), i2 = uuidText(2);
  // Nulls read as absent, extra keys (another kind's "headline", an item's "ref") are
  // ignored, and key order does not matter.
  const std::string bytes = R"({"blocks":[
    {"id":")" + i1 + R"(","headline":"not mine","type":"timeline","items":[
      {"mile":true,"state":"future","title":"GA","date":"next week","owner":null,"ref":7,"id":")" + i2 + R"("}]},
    {"type":"insights","id":")" + i1 + R"(","comparisons":null,"takeaways":[
      {"id":")" + i2 + R"(","text":"t","emphases":[],"ref":"x","evidence":null}]},
    {"type":"followups","id":")" + i1 + R"(","questions":null},
    {"type":"topics","id":")" + i1 + R"(","items":[{"id":")" + i2 + R"(","title":"T","points":[],"tone":null,"icon":null}]},
    {"type":"insights","id":")" + i1 + R"(","comparisons":[{"label":"l","from":"a","to":"b","direction":null}]}
  ],"version":3})";
  // Fields left out here are empty optionals, and equality tells those from empty lists. If
  // "comparisons":null were read as an empty list, the second block would no longer match. The
  // same holds for "questions":null in the third block and "direction":null in the last.
  const SummaryBoard expected{.blocks = {
      TimelineBlock{.id = uuid(1), .items = {BoardMilestone{.id = uuid(2), .date = "next week", .title = "GA", .state = TimelineState::future, .mile = true}}},
      InsightsBlock{.id = uuid(1), .takeaways = std::vector<BoardText>{{.id = uuid(2), .text = "t", .emphases = {}}}},
      FollowupsBlock{.id = uuid(1)},
      TopicsBlock{.id = uuid(1), .items = {BoardTopic{.id = uuid(2), .title = "T", .points = {}}}},
      InsightsBlock{.id = uuid(1), .comparisons = std::vector<BoardComparison>{{.label = "l", .from = "a", .to = "b"}}},
  }};
  EXPECT_EQ(SummaryBoard::decodeJSON(bytes), expected);
}

// Each row is a document that must not be read at all: one bad value anywhere fails the
// whole board.
TEST(BoardJson, UnreadableDocuments) {
  const std::string i = uuidText(1);
  // Holds the hero's fields without braces or type, so a row can put its own type in front. With
  // "type":"Hero" before it, the capital letter is the only thing wrong in that block.
  const std::string hero = R"("id":")" + i + R"(","headline":"h","overview":"o","emphasis":[])";
  const std::string good = R"({"type":"hero",)" + hero + "}";
  // Puts a readable hero ahead of the block under test. A decoder that skipped the bad block and
  // returned the rest would not throw, and the row would fail.
  auto board = [&](const std::string& block) { return R"({"blocks":[)" + good + "," + block + "]}"; };
  // Wraps one cell in an options block that is otherwise complete, with id, dims, name and pick,
  // so a failure can only come from the cell passed in.
  auto cell = [&](const std::string& c) {
    return board(R"({"type":"options","id":")" + i + R"(","dims":["a"],"options":[{"id":")" + i +
                 R"(","name":"n","pick":true,"cells":[)" + c + "]}]}");
  };
  // Does the same for one text entry, placed in the decisions of a follow-ups block.
  auto text = [&](const std::string& t) {
    return board(R"({"type":"followups","id":")" + i + R"(","decisions":[)" + t + "]}");
  };
  struct Row {
    const char* name;
    std::string bytes;
  };
  // Many rows are near misses. "hero with topics keys" has an unknown key, which alone would be
  // ignored, so it fails for its missing headline. "emphases" does not stand in for "emphasis".
  // The flags pick, done and mile must be present, as a missing one is not read as false. Optional
  // fields may be absent or null, but a value of the wrong type, such as "resolved":"yes", still
  // fails the board.
  const Row rows[] = {
      {"blocks missing", "{}"},
      {"blocks null", R"({"blocks":null})"},
      {"blocks not an array", R"({"blocks":{}})"},
      {"document not an object", "[]"},
      {"not JSON", "{\"blocks\":["},
      {"type with capital letter", board(R"({"type":"Hero",)" + hero + "}")},
      {"type unknown", board(R"({"type":"summary",)" + hero + "}")},
      {"type missing", board("{" + hero + "}")},
      {"type null", board(R"({"type":null,)" + hero + "}")},
      {"type a number", board(R"({"type":1,)" + hero + "}")},
      {"hero with topics keys", board(R"({"type":"hero","id":")" + i + R"(","items":[]})")},
      {"hero with emphases", board(R"({"type":"hero","id":")" + i + R"(","headline":"h","overview":"o","emphases":[]})")},
      {"hero without emphasis", board(R"({"type":"hero","id":")" + i + R"(","headline":"h","overview":"o"})")},
      {"hero id not a UUID", board(R"({"type":"hero","id":"E621E1F8","headline":"h","overview":"o","emphasis":[]})")},
      {"hero headline a number", board(R"({"type":"hero","id":")" + i + R"(","headline":3,"overview":"o","emphasis":[]})")},
      {"metrics not an array", board(R"({"type":"hero",)" + hero + R"(,"metrics":{}})")},
      {"metric without label", board(R"({"type":"hero",)" + hero + R"(,"metrics":[{"value":"1"}]})")},
      {"cell tone neutral", cell(R"({"text":"t","tone":"neutral"})")},
      {"cell without text", cell(R"({"tone":"good"})")},
      {"option without pick", board(R"({"type":"options","id":")" + i + R"(","dims":[],"options":[{"id":")" + i + R"(","name":"n","cells":[]}]})")},
      {"options without dims", board(R"({"type":"options","id":")" + i + R"(","options":[]})")},
      {"text without emphases", text(R"({"id":")" + i + R"(","text":"t"})")},
      {"text with evidence of wrong type", text(R"({"id":")" + i + R"(","text":"t","emphases":[],"evidence":"1-2"})")},
      {"evidence with fractional ms", text(R"({"id":")" + i + R"(","text":"t","emphases":[],"evidence":{"startMs":1.5,"endMs":2}})")},
      {"action without done", board(R"({"type":"followups","id":")" + i + R"(","actions":[{"id":")" + i + R"(","text":"t"}]})")},
      {"action done as text", board(R"({"type":"followups","id":")" + i + R"(","actions":[{"id":")" + i + R"(","text":"t","done":"no"}]})")},
      {"topics without items", board(R"({"type":"topics","id":")" + i + R"("})")},
      {"card without points", board(R"({"type":"topics","id":")" + i + R"(","items":[{"id":")" + i + R"(","title":"T"}]})")},
      {"card icon unknown", board(R"({"type":"topics","id":")" + i + R"(","items":[{"id":")" + i + R"(","title":"T","points":[],"icon":"star"}]})")},
      {"card tone with blank", board(R"({"type":"topics","id":")" + i + R"(","items":[{"id":")" + i + R"(","title":"T","points":[],"tone":"slate "}]})")},
      {"milestone without mile", board(R"({"type":"timeline","id":")" + i + R"(","items":[{"id":")" + i + R"(","date":"d","title":"t","state":"past"}]})")},
      {"milestone without state", board(R"({"type":"timeline","id":")" + i + R"(","items":[{"id":")" + i + R"(","date":"d","title":"t","mile":true}]})")},
      {"comparison direction sideways", board(R"({"type":"insights","id":")" + i + R"(","comparisons":[{"label":"l","from":"a","to":"b","direction":"sideways"}]})")},
      {"perspectives without items", board(R"({"type":"perspectives","id":")" + i + R"("})")},
      {"stance tone pro", board(R"({"type":"perspectives","id":")" + i + R"(","items":[{"id":")" + i + R"(","focus":"f","stances":[{"id":")" + i + R"(","text":"t","tone":"pro"}]}]})")},
      {"resolved as text", board(R"({"type":"perspectives","id":")" + i + R"(","items":[{"id":")" + i + R"(","focus":"f","stances":[],"resolved":"yes"}]})")},
  };
  for (const auto& row : rows) {
    // The exception type matters: a row that throws something other than JSONDecodingError, or a
    // type derived from it, fails just like one that throws nothing.
    EXPECT_THROW(SummaryBoard::decodeJSON(row.bytes), JSONDecodingError) << row.name;
  }
  // The well-formed part alone is readable, so each row fails for its own reason.
  EXPECT_NO_THROW(SummaryBoard::decodeJSON(R"({"blocks":[)" + good + "]}"));
}

// Puts a bad tone deep inside an otherwise complete options block and checks that the error leads
// to it.
TEST(BoardJson, DecodingErrorNamesTheFailingValue) {
  const std::string i = uuidText(1);
  // A plain try block is used because the caught error is needed afterwards to look at its path.
  try {
    SummaryBoard::decodeJSON(R"({"blocks":[{"type":"options","id":")" + i + R"(","dims":[],"options":[{"id":")" + i +
                             R"(","name":"n","pick":true,"cells":[{"text":"t","tone":"neutral"}]}]}]})");
    // Reached only when decoding returns normally. Without it, a decoder that accepted the tone
    // would leave the test passing with no check run.
    FAIL() << "read a cell tone of a stance";
  } catch (const JSONDecodingError& error) {
    // Looks for the two key names as substrings, which leaves the separators and the way array
    // positions are written in the path open to change.
    EXPECT_NE(error.path().find("cells"), std::string::npos) << error.path();
    EXPECT_NE(error.path().find("tone"), std::string::npos) << error.path();
  }
}

}  // namespace
}  // namespace vorn
