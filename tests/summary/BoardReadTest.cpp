// Reading board replies: what is accepted, what rejects the whole reply.

#include <gtest/gtest.h>

#include "Engines/Board/BoardMaterialize.hpp"
#include "Engines/Board/BoardWire.hpp"
#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

// Runs model replies through the board reader and pins the result down to the error text. Most
// cases go through BoardMaterialize::board, and outcome() flattens either the board or the
// ProviderError into one string that a table row can hold. One test stops earlier, at
// BoardWire::decode, to see values before they become board blocks. The last builds a reply of
// over 10 MiB and follows a ref through to its time range. Unknown block types are skipped, but a
// wrong value in a known block rejects the whole reply.
constexpr const char* kNoObject = "board 响应里没有 JSON 对象";
constexpr const char* kSchema = "board JSON 不符合 schema:";

// "kinds: hero topics …" for a board, or the message of the malformedResponse.
std::string outcome(std::string_view reply, std::size_t live = 20) {
  try {
    // The reader needs the live lines to resolve refs. With the default 20, a ref of 12 names an
    // existing line.
    const SummaryBoard board = BoardMaterialize::board(reply, testing::liveLines(live));
    std::string kinds = "kinds:";
    for (const BoardBlock& block : board.blocks) {
      kinds += ' ';
      kinds += rawValue(block.kind());
    }
    return kinds;
  } catch (const ProviderError& error) {
    return testing::malformedMessage(error);
  }
}

// The whole literal, NUL bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  // N counts the terminating NUL that the compiler adds, so N - 1 keeps just the written bytes.
  // Building from the pointer alone would stop at the first embedded NUL.
  return std::string(literal, N - 1);
}

std::string blocks(const std::string& list) { return "{\"blocks\": [" + list + "]}"; }

const std::string kHero = R"({"type": "hero", "headline": "h", "overview": "o"})";

// Puts one extra field into the single action of a lone followups block, so an error about it
// carries the path blocks[0].actions[0] and the field's name.
std::string followups(const std::string& field) {
  return blocks(R"({"type": "followups", "actions": [{"text": "a", )" + field + "}]}");
}

// The rows fix several boundaries. Text around the outermost braces is dropped, so fences and
// prose pass, while two objects stay in one span and fail as JSON. A ref must be written as a
// plain integer: 12.0 and 1e1 fail although their values are whole, and 9223372036854775808 is one
// past the largest signed 64-bit value. A null ref counts as absent, but a null headline is an
// error. Topics with an empty list decode and then yield no block, whereas a missing list is an
// error. Nesting 100,000 deep must end in an error, not a stack overflow.
TEST(BoardRead, RepliesAndOutcomes) {
  // A std::string copy, because the rows append literals with + and two char pointers cannot be
  // added.
  const std::string schema = kSchema;
  const struct {
    const char* name;
    // A std::string and not a pointer, so the rows with NUL bytes arrive at full length.
    std::string reply;
    std::string expected;  // "kinds: …", kNoObject, or a prefix of the schema message
  } rows[] = {
      {"empty blocks", R"({"blocks": []})", "kinds:"},
      {"no blocks key", R"({"board": 1})", "kinds:"},
      {"null blocks", R"({"blocks": null})", "kinds:"},
      {"prose around an empty board", "Sure! {\"blocks\": []} Anything else?", "kinds:"},
      {"a Markdown fence", "```json\n" + blocks(kHero) + "\n```", "kinds: hero"},
      {"capitalised or padded types are unknown", blocks(R"({"type": "Hero"}, {"type": " hero"})"), "kinds:"},
      {"unknown, then a hero", blocks(R"({"type": "Hero"}, {"type": "hero", "headline": "h", "overview": "o"})"),
       "kinds: hero"},
      {"an unknown block is not read", blocks(R"({"type": "chart", "items": 5, "ref": "x"}, )" + kHero),
       "kinds: hero"},
      {"a hero carrying items", blocks(R"({"type": "hero", "headline": "h", "overview": "o", "items": [1]})"),
       "kinds: hero"},
      {"several heroes, no order", blocks(R"({"type": "timeline", "items": [{"date": "d", "title": "t"}]}, )" + kHero +
                                          ", " + kHero),
       "kinds: timeline hero hero"},
      {"ids and other keys ignored", blocks(R"({"type": "hero", "id": 7, "headline": "h", "overview": "o", "x": null})"),
       "kinds: hero"},
      {"a hero without overview", blocks(kHero + R"(, {"type": "hero", "headline": "h"})"),
       schema + "blocks[1]: No value associated with key \"overview\"."},
      {"a hero with a null headline", blocks(R"({"type": "hero", "headline": null, "overview": "o"})"),
       schema + "blocks[0].headline: Expected a string but found null instead."},
      {"topics without items", blocks(R"({"type": "topics"})"), schema + "blocks[0]: No value"},
      {"topics with no cards", blocks(R"({"type": "topics", "items": []})"), "kinds:"},
      {"ref 12", followups(R"("ref": 12)"), "kinds: followups"},
      {"ref null", followups(R"("ref": null)"), "kinds: followups"},
      {"ref as text", followups(R"("ref": "12")"),
       schema + "blocks[0].actions[0].ref: Expected an integer but found a string instead."},
      {"ref 12.5", followups(R"("ref": 12.5)"), schema + "blocks[0].actions[0].ref"},
      {"ref 12.0", followups(R"("ref": 12.0)"), schema + "blocks[0].actions[0].ref"},
      {"ref 1e1", followups(R"("ref": 1e1)"), schema + "blocks[0].actions[0].ref"},
      {"ref 2^63", followups(R"("ref": 9223372036854775808)"), schema + "blocks[0].actions[0].ref: Number"},
      {"done as text", followups(R"("done": "true")"), schema + "blocks[0].actions[0].done"},
      {"done as 1", followups(R"("done": 1)"), schema + "blocks[0].actions[0].done"},
      {"mile as text", blocks(R"({"type": "timeline", "items": [{"date": "d", "title": "t", "mile": "true"}]})"),
       schema + "blocks[0].items[0].mile"},
      {"resolved as 1",
       blocks(R"({"type": "perspectives", "items": [{"focus": "f", "stances": [{"text": "s"}], "resolved": 1}]})"),
       schema + "blocks[0].items[0].resolved"},
      {"pick as text", blocks(R"({"type": "options", "dims": [], "options": [{"name": "n", "cells": [], "pick": "true"}]})"),
       schema + "blocks[0].options[0].pick"},
      {"emphasis as one string", blocks(R"({"type": "hero", "headline": "h", "overview": "o", "emphasis": "o"})"),
       schema + "blocks[0].emphasis"},
      {"emphases as one string", blocks(R"({"type": "insights", "takeaways": [{"text": "t", "emphases": "t"}]})"),
       schema + "blocks[0].takeaways[0].emphases"},
      {"a null in a list", blocks(R"({"type": "options", "dims": ["a", null], "options": []})"),
       schema + "blocks[0].dims[1]"},
      {"a text for the metric object",
       blocks(R"({"type": "topics", "items": [{"title": "t", "points": [{"text": "p"}], "metric": "6周"}]})"),
       schema + "blocks[0].items[0].metric"},
      {"one bad block spoils the good ones", blocks(kHero + R"(, {"type": "timeline", "items": [{"date": 1, "title": "t"}]})"),
       schema + "blocks[1].items[0].date"},
      {"blocks not a list", R"({"blocks": {"type": "hero"}})", schema + "blocks: Expected an array"},
      {"a block not an object", blocks("\"hero\""), schema + "blocks[0]: Expected an object"},
      {"a block without type", blocks(R"({"headline": "h"})"), schema + "blocks[0]: No value associated with key \"type\"."},
      {"a null type", blocks(R"({"type": null})"), schema + "blocks[0].type"},
      {"a numeric type", blocks(R"({"type": 1})"), schema + "blocks[0].type"},
      {"brackets around the object are cut away", "[{\"blocks\": []}]", "kinds:"},
      {"two objects", R"({"blocks": []} {"blocks": []})", schema},
      {"no brace", "I could not make a board.", kNoObject},
      {"the only close before the open", "} then {", kNoObject},
      {"nested 100,000 deep", "{\"blocks\": " + std::string(100000, '[') + std::string(100000, ']') + "}", schema},
      {"invalid UTF-8", "{\"blocks\": [{\"type\": \"hero\", \"headline\": \"\xC3\x28\", \"overview\": \"o\"}]}", schema},
      {"a NUL byte", bytes("{\"blocks\": [\0]}"), schema},
      {"a NUL byte in a text", bytes("{\"blocks\": [{\"type\": \"h\0\"}]}"), schema},
  };
  for (const auto& row : rows) {
    const std::string got = outcome(row.reply);
    // Boards and the no-object message must match exactly. Schema errors match by prefix, since a
    // row may give just the path and leave the parser's own wording open.
    if (row.expected.starts_with("kinds:") || row.expected == kNoObject) {
      EXPECT_EQ(got, row.expected) << row.name;
    } else {
      EXPECT_TRUE(got.starts_with(row.expected)) << row.name << ": " << got;
    }
  }
}

// A missing or null list decodes to an empty optional, while [] decodes to a present, empty list.
// Here "decisions" is [] and "actions" is null, and the two must stay distinguishable.
TEST(BoardRead, WireValuesKeepAbsentApartFromEmpty) {
  const auto root = BoardWire::decode(R"({"blocks": [
      {"type": "followups", "decisions": [], "actions": null, "questions": [{"text": "q", "emphases": ["q"], "ref": -4}]},
      {"type": "options", "title": null, "dims": ["cost"], "options": [{"name": "A", "cells": [{"text": "low", "tone": "Good"}]}]},
      {"type": "perspectives", "items": []}]})");
  ASSERT_TRUE(root.blocks);
  ASSERT_EQ(root.blocks->size(), 3u);
  // std::get throws if the block decoded to another kind, which fails the test.
  const auto& followups = std::get<BoardWire::Followups>((*root.blocks)[0].element);
  EXPECT_TRUE(followups.decisions && followups.decisions->empty());
  EXPECT_FALSE(followups.actions);
  // Decoding takes any integer: -4 names no line, yet it is kept as sent.
  EXPECT_EQ((*followups.questions)[0].ref, -4);
  const auto& options = std::get<BoardWire::Options>((*root.blocks)[1].element);
  EXPECT_FALSE(options.title);
  EXPECT_EQ(options.options[0].cells[0].tone, "Good") << "free text on the wire";
  EXPECT_FALSE(options.options[0].pick);
  EXPECT_TRUE(std::get<BoardWire::Perspectives>((*root.blocks)[2].element).items.empty());
}

TEST(BoardRead, ALargeWellFormedReplyMakesABoard) {
  std::string cards;
  const std::string point = R"({"label": "要点", "text": ")" + std::string(900, 'x') + R"(", "emphases": ["xx"], "ref": 3})";
  // The size is tested before each card is added, so the text ends just past 10 MiB. A card takes
  // a little under 2 KB, which gives about 5,370 cards, above the 5000 asked for below.
  for (int i = 0; cards.size() < 10 * 1024 * 1024; ++i) {
    if (i) cards += ", ";
    cards += R"({"title": "t", "points": [)" + point + ", " + point + "]}";
  }
  const std::string reply = "```json\n" + blocks(kHero + R"(, {"type": "topics", "items": [)" + cards + "]}") + "\n```";
  const SummaryBoard board = BoardMaterialize::board(reply, testing::liveLines(5));
  ASSERT_EQ(board.blocks.size(), 2u);
  const auto& topics = std::get<TopicsBlock>(board.blocks[1].value());
  EXPECT_GT(topics.items.size(), 5000u);
  // Ref 3 is the fourth of the five live lines, which runs from 3000 to 4000 ms. Checking the last
  // card shows that refs are still resolved at the far end of the reply.
  EXPECT_EQ(topics.items.back().points[1].evidence, (EvidenceRef{3000, 4000}));
}

}  // namespace
}  // namespace vorn
