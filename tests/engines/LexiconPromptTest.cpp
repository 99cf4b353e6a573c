// The glossary block of the summary prompts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Engines/Lexicon/LexiconPrompt.hpp"

namespace vorn {
namespace {

// Reads the file in binary mode so that no line ending is converted and the comparison is byte for
// byte. A file that cannot be opened gives an empty string, not an error, so a missing golden
// shows up as a mismatch with the rendered block.
std::string golden(const char* name) {
  std::ifstream in(std::filesystem::path(VORN_ENGINES_GOLDEN_DIR) / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Both golden files are rendered from this list, so changing an entry here means changing both
// files too.
const std::vector<LexiconTerm> kTerms = {
    {"Acme Corp", {"akme", "acme corp"}},
    {"王晓", {"王小", "汪晓", "王肖", "王笑", "望小", "旺晓"}},  // only the first four are listed
    {"Zoom", {}},
    {"  ", {"blank"}},                                          // not listed
    {" GPT-4o", {""}},                                          // kept as given; no alias part
    {"Vorn", {"", ""}},                                         // the separator alone
};

TEST(LexiconPrompt, RendersTheGoldenBlocks) {
  EXPECT_EQ(LexiconPrompt::block(kTerms, "en"), golden("glossary-en.txt"));
  EXPECT_EQ(LexiconPrompt::block(kTerms, "zh"), golden("glossary-zh.txt"));
  // Only exactly "en" is English.
  for (const char* language : {"", "EN", "en-US", "en_US", "fr"})
    EXPECT_EQ(LexiconPrompt::block(kTerms, language), golden("glossary-zh.txt")) << language;
}

// The expected text is written out here, so this test needs no golden file. The block opens with
// two line breaks, which set it off from whatever precedes it, and ends without one.
TEST(LexiconPrompt, WritesOneEnglishTermWhole) {
  EXPECT_EQ(LexiconPrompt::block({{"Zoom", {}}}, "en"),
            "\n\n[GLOSSARY \xC2\xB7 proper nouns in this meeting] The transcript comes from speech recognition and may\n"
            "spell these wrong. Use the spelling on the left when writing the notes:\n"
            "- Zoom\n"
            "Constraints (as binding as \"never invent\"):\n"
            "- Only fix spellings that **sound like** an entry above. Never rewrite meaning, never bend\n"
            "  unrelated content toward a glossary entry.\n"
            "- Anything not on the list is taken exactly as transcribed.\n"
            "- When unsure whether a passage is the same word, keep the transcript as-is \xE2\x80\x94 a missed fix is\n"
            "  far better than a wrong one.");
}

// A list of blank surfaces counts as an empty list: the heading and constraints go too, and the
// alias "a" does not save its entry.
TEST(LexiconPrompt, GivesNothingWithoutTerms) {
  EXPECT_EQ(LexiconPrompt::block({}, "en"), "");
  EXPECT_EQ(LexiconPrompt::block({{"", {"a"}}, {" \t ", {}}}, "zh"), "");
}

}  // namespace
}  // namespace vorn
