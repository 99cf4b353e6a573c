// Board requests against the loopback model service.

#include <gtest/gtest.h>

#include "Engines/Board/BoardPrompt.hpp"
#include "Engines/Lexicon/LexiconPrompt.hpp"
#include "summary/ModelServiceFixture.hpp"

namespace vorn {
namespace {

using testing::member;
using testing::ReceivedRequest;
using testing::ScriptedReply;

// Prose and a code fence surround the JSON, and the last block has a type the board does not know.
// A reader has to find the object inside the text and drop that block without rejecting the
// others.
constexpr const char* kReply = R"(好的,以下是视觉摘要板:
```json
{"blocks": [
  {"type": "hero", "headline": "周五上线", "overview": "v2 周五上线", "emphasis": ["周五"]},
  {"type": "followups", "actions": [{"text": "发出方案", "assignee": " Ann ", "ref": 1}]},
  {"type": "chart", "bars": [1, 2]}
]}
```)";

class BoardGeneration : public testing::ModelServiceTest {
 protected:
  // Lines at 0, 2000 (an echo at 1000 has no number), 3000 ms.
  static Transcript meeting() {
    Transcript t;
    t.speakers = {testing::speaker(1, "Ann"), testing::speaker(2, "Bo")};
    t.utterances = {testing::line(1, 0, "定了"), testing::echo(testing::line(2, 1000, "定了")),
                    testing::line(2, 2000, "我来发方案"), testing::line(1, 3000, "好")};
    return t;
  }

  // Shared by the transcript and digest tests, since both use the same reply and meeting. A failed
  // ASSERT leaves this helper but not the calling test, and std::get throws if a block has the
  // wrong kind.
  static void expectBoard(const SummaryBoard& board) {
    ASSERT_EQ(board.blocks.size(), 2u);
    const auto& hero = std::get<HeroBlock>(board.blocks[0].value());
    EXPECT_EQ(hero.headline, "周五上线");
    EXPECT_EQ(hero.emphasis, std::vector<std::string>{"周五"});
    const auto& action = (*std::get<FollowupsBlock>(board.blocks[1].value()).actions)[0];
    EXPECT_EQ(action.assignee, "Ann");
    // Had the echo been numbered, ref 1 would give 1000 to 2000 ms instead.
    EXPECT_EQ(action.evidence, (EvidenceRef{2000, 3000})) << "ref 1 is the second live line";
  }
};

TEST_F(BoardGeneration, FromTheTranscript) {
  server_.enqueue(ScriptedReply::json(200, testing::generationReply(kReply)));
  const SummaryBoard board = engine().generateBoard(meeting(), "周会");
  expectBoard(board);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_EQ(body.find("\"text\""), std::string::npos) << "JSON mode off";
  // Searched in the raw body, so the order of the members is fixed here along with their values.
  EXPECT_NE(body.find(R"("reasoning":{"effort":"none"},"temperature":0.3,"max_output_tokens":16384)"), std::string::npos)
      << body;
  EXPECT_EQ(member(requests[0], "instructions"), BoardPrompt::system("zh", BoardPrompt::Input::transcript));
  // Each line carries its number, its start as minutes and seconds, and the speaker. The echo is
  // left out before numbering, so the line at 2000 ms becomes "[1] [00:02]", the same number that
  // a ref in the reply uses.
  EXPECT_EQ(member(requests[0], "input"),
            BoardPrompt::user("周会", {"[0] [00:00] Ann: 定了", "[1] [00:02] Bo: 我来发方案", "[2] [00:03] Ann: 好"}));
}

TEST_F(BoardGeneration, FromADigest) {
  server_.enqueue(ScriptedReply::json(200, testing::generationReply(kReply)));
  SummaryEngine::Options options = testing::storeOptions("en");
  options.lexiconTerms = {{"  ", {"blank"}}};  // no usable term: no glossary block
  // The transcript is passed along with the digest because refs still resolve against its live
  // lines; expectBoard finds the same 2000 to 3000 ms as in the transcript test.
  const SummaryBoard board = engine(options).generateBoard("发言人:Ann、Bo\n导语:O", meeting(), "周会");
  expectBoard(board);

  const auto request = server_.requests().at(0);
  const std::string instructions = member(request, "instructions");
  // Full equality also shows that nothing was appended for the blank lexicon term.
  EXPECT_EQ(instructions, BoardPrompt::system("en", BoardPrompt::Input::digest));
  EXPECT_TRUE(instructions.ends_with("不要填\"反对者\"\"对方\"等占位。")) << "the reference rule ends the instructions";
  // The model sees the digest text in place of the numbered transcript lines.
  EXPECT_EQ(member(request, "input"),
            "会议标题:周会\n\n纪要视图(条目带 (evidence 行号),可作 ref):\n发言人:Ann、Bo\n导语:O\n\n"
            "请按 schema 生成视觉摘要板 JSON(只输出 {\"blocks\":[…]})。");
}

TEST_F(BoardGeneration, GlossaryBlockFollowsTheReferenceRule) {
  // Answers both calls alike. An object without blocks is a valid reply and gives an empty board,
  // whereas a reply without any object is an error.
  server_.respond([](const ReceivedRequest&) { return ScriptedReply::json(200, testing::generationReply("{}")); });
  SummaryEngine::Options options = testing::storeOptions();
  options.lexiconTerms = {{"Vorn", {"born"}}};
  // With no effort set, the request must leave out the reasoning member altogether, as checked at
  // the end.
  options.effort = std::nullopt;
  const SummaryEngine e = engine(options);
  EXPECT_TRUE(e.generateBoard(meeting(), "T").isEmpty());
  EXPECT_TRUE(e.generateBoard("digest", meeting(), "T").isEmpty());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string block = LexiconPrompt::block(options.lexiconTerms, "zh");
  // The block comes directly after the system prompt, with no separator added, and in the same way
  // for both kinds of input.
  EXPECT_EQ(member(requests[0], "instructions"), BoardPrompt::system("zh", BoardPrompt::Input::transcript) + block);
  EXPECT_EQ(member(requests[1], "instructions"), BoardPrompt::system("zh", BoardPrompt::Input::digest) + block);
  EXPECT_EQ(requests[0].body.find("reasoning"), std::string::npos);
}

TEST_F(BoardGeneration, NothingLiveSendsNothing) {
  Transcript silent = meeting();
  // Deleted utterances do not count as live, which leaves the meeting without a line that could be
  // numbered.
  for (auto& u : silent.utterances) u = testing::deleted(u);
  const SummaryEngine e = engine();
  for (int variant = 0; variant < 2; ++variant) {
    try {
      if (variant == 0) e.generateBoard(silent, "T");
      // A digest with content does not help: without live lines there is nothing for a ref to
      // point to, and the call fails like the other one.
      if (variant == 1) e.generateBoard("发言人:Ann\n导语:O", silent, "T");
      ADD_FAILURE() << "variant " << variant << " did not fail";
    } catch (const ProviderError& error) {
      EXPECT_EQ(error, ProviderError(ProviderError::emptyTranscript{})) << variant;
    }
  }
  // The error has to be raised before anything is sent; no reply is scripted in this test.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(BoardGeneration, RejectedRepliesAndServiceErrorsTravelUnchanged) {
  // Replies are used in order, one per call. If the engine retried after the first, it would
  // consume the 401 meant for the second call and the first check would see the wrong error.
  server_.enqueue(ScriptedReply::json(200, testing::generationReply("没有板")));
  server_.enqueue(ScriptedReply::json(401, R"({"error":{"message":"bad key"}})"));
  const SummaryEngine e = engine();
  try {
    e.generateBoard(meeting(), "T");
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    // The reply was delivered with status 200, so this error comes from reading its text; the
    // message is compared as well as the kind.
    EXPECT_EQ(error, ProviderError(ProviderError::malformedResponse{"board 响应里没有 JSON 对象"}));
  }
  try {
    e.generateBoard("d", meeting(), "T");
    ADD_FAILURE() << "no error";
  } catch (const ProviderError& error) {
    // Only the kind is compared here, not the details that come with it.
    EXPECT_TRUE(std::holds_alternative<ProviderError::unauthorized>(error.error()));
  }
}

}  // namespace
}  // namespace vorn
