// The board request's prompts, against texts typed from the design.

#include <gtest/gtest.h>

#include "Engines/Board/BoardPrompt.hpp"
#include "summary/SummaryFixtures.hpp"

namespace vorn {
namespace {

using BoardPrompt::Input;

// Pins the wording of the board request: system prompts against golden files, the rest against
// strings typed here. Both the input kind and the language choose a system prompt. The language is
// matched exactly, so only "en" gives the English text, while "", "EN" and "fr" all get the
// Chinese one. The later tests check where the digest's extra limits are inserted, the shape of
// each schema entry, and the user texts built for a transcript and for a digest.
TEST(BoardPrompt, SystemPromptsWhole) {
  const struct {
    Input input;
    const char* language;
    const char* golden;
  } rows[] = {
      {Input::transcript, "en", "board-system-transcript-en.txt"},
      {Input::transcript, "zh", "board-system-transcript-zh.txt"},
      {Input::transcript, "", "board-system-transcript-zh.txt"},
      {Input::transcript, "EN", "board-system-transcript-zh.txt"},
      {Input::digest, "en", "board-system-digest-en.txt"},
      {Input::digest, "zh", "board-system-digest-zh.txt"},
      {Input::digest, "fr", "board-system-digest-zh.txt"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BoardPrompt::system(row.language, row.input), testing::golden(row.golden))
        << row.golden << " for \"" << row.language << "\"";
  }
}

TEST(BoardPrompt, LongMeetingLimitsOnlyForADigest) {
  const std::string lastRule = "(只排真的有内容的)。";
  // Starts with its line break and indent, so finding lastRule + limits proves that the limits
  // follow the last rule with nothing in between.
  const std::string limits = "\n    - 长会条目上限(硬约束,超限输出会被截断作废):";
  const std::string transcript = BoardPrompt::system("zh", Input::transcript);
  const std::string digest = BoardPrompt::system("zh", Input::digest);
  EXPECT_EQ(transcript.find(limits), std::string::npos);
  // With the limits left out, the rule and the output-language line must still join with a single
  // line break.
  EXPECT_NE(transcript.find(lastRule + "\n- 中文输出"), std::string::npos);
  EXPECT_NE(digest.find(lastRule + limits), std::string::npos);
  EXPECT_NE(digest.find("只要最高层级的那一层。\n- 中文输出"), std::string::npos);
  EXPECT_TRUE(digest.ends_with("**严禁编造行号**。ref 用于点击回跳录音。发言人立场(stances.who)、待办执行人(actions.assignee)"
                               "用「发言人」名单与条目文本里的真名,不要填\"反对者\"\"对方\"等占位。"));
}

TEST(BoardPrompt, Schemas) {
  // Fatal, because the loop below indexes the table up to 6.
  ASSERT_EQ(BoardPrompt::schemas.size(), 7u);
  const char* kinds[] = {"hero", "insights", "topics", "timeline", "followups", "perspectives", "options"};
  for (std::size_t i = 0; i < 7; ++i) {
    const std::string_view schema = BoardPrompt::schemas[i];
    const std::string header = std::to_string(i + 1) + ") " + kinds[i] + " ";
    EXPECT_TRUE(schema.starts_with(header)) << kinds[i];
    const std::size_t feed = schema.find('\n');
    ASSERT_NE(feed, std::string_view::npos);
    const std::string opening = std::string("   {\"type\":\"") + kinds[i] + "\"";
    EXPECT_EQ(schema.substr(feed + 1, opening.size()), opening) << kinds[i];
    // Searching again after the first line break finds nothing, so an entry is a header plus one
    // line of JSON, with no trailing line break.
    EXPECT_EQ(schema.find('\n', feed + 1), std::string_view::npos) << "two lines";
  }
}

TEST(BoardPrompt, UserText) {
  EXPECT_EQ(BoardPrompt::user("周会", {"[0] [00:00] A: x", "[1] [00:02] B: y"}),
            "会议标题:周会\n\n逐字稿(每行:[编号] [时间戳] 说话人: 文本):\n[0] [00:00] A: x\n[1] [00:02] B: y\n\n"
            "请按 schema 生成视觉摘要板 JSON(只输出 {\"blocks\":[…]})。");
  // An empty title keeps its label and the blank line after it.
  EXPECT_EQ(BoardPrompt::digestUser("", "发言人:A\n导语:O"),
            "会议标题:\n\n纪要视图(条目带 (evidence 行号),可作 ref):\n发言人:A\n导语:O\n\n"
            "请按 schema 生成视觉摘要板 JSON(只输出 {\"blocks\":[…]})。");
}

}  // namespace
}  // namespace vorn
