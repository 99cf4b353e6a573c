// Learning proper nouns from corrections.

#include <gtest/gtest.h>

#include "Engines/Lexicon/LexiconLearning.hpp"
#include "Platform/Fake/FakeLocale.hpp"

namespace vorn {
namespace {

using LexiconLearning::Candidate;

std::string describe(const std::vector<Candidate>& found) {
  std::string text;
  for (const auto& c : found) text += (text.empty() ? "" : " | ") + c.pairKey() + " " + c.lang;
  return text;
}

TEST(LexiconLearning, LearnsNamesFromCorrections) {
  struct Row {
    const char* oldText;
    const char* newText;
    bool seenBefore;
    const char* learned;  // candidates as "alias→surface lang", "" for none
  };
  const Row rows[] = {
      {"I talked to jon about it", "I talked to John about it", false, "jon→John en"},
      {"我叫王小。", "我叫王晓。", false, "王小→王晓 zh"},
      {"他说好。", "他说号。", false, ""},          // 说 stops the left widening: a single Han character
      {"buy an iphone", "buy an iPhone", false, ""},  // letter case only
      {"we need teh plan", "we need the plan", false, ""},  // a common word; the variants are pure insertions
      // Equal texts or an empty side teach nothing.
      {"same", "same", false, ""},
      {"", "John", true, ""},
      {"jon", "", true, ""},
      {"caf\xC3\xA9 time", "cafe\xCC\x81 time", true, ""},  // canonically equal
      // Without seenBefore a pair must change script, sound alike or be a short Chinese name.
      {"I met Bob today", "I met Tim today", false, ""},
      {"I met Bob today", "I met Tim today", true, "Bob→Tim en"},
      {"we use akme daily", "we use 艾克米 daily", false, "akme→艾克米 zh"},
      {"我们见了张伟。", "我们见了章炜。", false, "张伟→章炜 zh"},  // same length, need not sound alike
      {"我们讨论了问题。", "我们讨论了时间。", false, ""},          // a common word
      // A Latin correction takes a capitalised given name, after exactly one space.
      {"I talked to John Smyth yesterday", "I talked to John Smith yesterday", false, "John Smyth→John Smith en"},
      {"I talked to john Smyth yesterday", "I talked to john Smith yesterday", false, "Smyth→Smith en"},
      {"I talked to J Smyth yesterday", "I talked to J Smith yesterday", false, "Smyth→Smith en"},
      {"I talked to John  Smyth yesterday", "I talked to John  Smith yesterday", false, "Smyth→Smith en"},
      // The changed span: at most 12 characters, and at most 0.6 of a text longer than 7.
      {"we talked to qqqqqqqqqqqq yesterday at noon", "we talked to Zmzmzmzmzmzm yesterday at noon", true,
       "qqqqqqqqqqqq→Zmzmzmzmzmzm en"},
      {"we talked to qqqqqqqqqqqqq yesterday at noon", "we talked to Zmzmzmzmzmzmz yesterday at noon", true, ""},
      {"abcdefg", "Zyxwvut", true, "abcdefg→Zyxwvut en"},   // 7 characters: the share is not tested
      {"abcdefgh", "Zyxwvuts", true, ""},
      {"xx Qwerty.", "xx Asdfgh.", true, "Qwerty→Asdfgh en"},  // 6 of 10
      {"x Qwertyu.", "x Asdfghj.", true, ""},                  // 7 of 10
  };
  for (const Row& row : rows) {
    EXPECT_EQ(describe(LexiconLearning::candidates(row.oldText, row.newText, row.seenBefore)), row.learned)
        << row.oldText << " → " << row.newText;
  }
  EXPECT_EQ(LexiconLearning::candidate("I talked to jon about it", "I talked to John about it", false),
            (Candidate{"jon", "John", "en"}));
  EXPECT_EQ(LexiconLearning::candidate("same", "same", false), std::nullopt);
}

TEST(LexiconLearning, JudgesSeveralEditsOneByOne) {
  // Too far apart for one span: each edit is tried alone, the surface with more term units
  // first.
  const std::string oldText = "王小，在会上和大家一起讨论了很久之后李思明天到";
  const std::string newText = "王晓，在会上和大家一起讨论了很久之后李四明天到";
  EXPECT_EQ(describe(LexiconLearning::candidates(oldText, newText, false)), "思明天到→四明天到 zh | 王小→王晓 zh");

  // One edit, or four, give only what the single span gives.
  EXPECT_EQ(describe(LexiconLearning::candidates("王小在会上和大家一起讨论了很久之后李思", "王小在会上和大家一起讨论了很久之后李四", false)),
            "李思→李四 zh");
  EXPECT_EQ(describe(LexiconLearning::candidates("王小，在会上和大家一起讨论了很久，张三，之后李思明天到，赵六",
                                                 "王晓，在会上和大家一起讨论了很久，章三，之后李四明天到，赵陆", false)),
            "");
  // Past 400 characters on either side no variant is tried.
  const std::string padding(400, '.');
  EXPECT_EQ(describe(LexiconLearning::candidates(oldText + padding, newText + padding, false)), "");
  EXPECT_EQ(LexiconLearning::detail::localizedEditVariants(LexiconLearning::detail::characters(oldText + padding),
                                                           LexiconLearning::detail::characters(newText + padding)),
            std::vector<LexiconLearning::detail::Characters>{});
}

TEST(LexiconLearning, MeasuresTermsAndScripts) {
  using namespace LexiconLearning::detail;
  using LexiconLearning::ScriptClass;
  EXPECT_EQ(termUnits(characters("王晓 iPhone 15 Pro")), 5u);  // each Han character, each run
  EXPECT_EQ(termUnits(characters("一二")), 2u);                // Han numerals count as Han
  EXPECT_EQ(stripNonTerm(characters("G.P.T-4o 王")), "GPT4o王");
  EXPECT_EQ(termLength("O'Neil"), 5u);
  EXPECT_TRUE(isSingleHanChar("「号」"));
  EXPECT_FALSE(isSingleHanChar("号A"));
  EXPECT_TRUE(containsStopChar("王的"));
  struct Row {
    const char* text;
    ScriptClass script;
  };
  const Row rows[] = {{"王晓", ScriptClass::han},     {"Caf\xC3\xA9", ScriptClass::letters},
                      {"2024", ScriptClass::digits},  {"GPT4", ScriptClass::mixed},
                      {"王A", ScriptClass::mixed},    {"", ScriptClass::none},
                      {"-- !", ScriptClass::none},    {"\xE2\x85\xA0", ScriptClass::none}};  // Ⅰ is Nl, not Nd
  for (const Row& row : rows) EXPECT_EQ(scriptClass(row.text), row.script) << row.text;
  EXPECT_TRUE(isChineseTermShape("章炜", "张伟"));
  EXPECT_FALSE(isChineseTermShape("章炜", "张伟伟"));   // lengths differ
  EXPECT_FALSE(isChineseTermShape("时间", "事件"));     // a common word
  EXPECT_FALSE(isChineseTermShape("A炜", "张伟"));
}

TEST(LexiconLearning, KnowsPlaceholderSpeakerNames) {
  struct Row {
    const char* locale;
    const char* name;
    bool placeholder;
  };
  const Row rows[] = {
      {"en_US", "", true},           {"en_US", " \t ", true},        {"en_US", "Me", true},
      {"en_US", " Them\t", true},    {"en_US", "Speaker", true},     {"en_US", "Speaker 1", true},
      {"en_US", "Speaker 32", true}, {"en_US", "Speaker 0", false},  {"en_US", "Speaker 33", false},
      {"en_US", "Speaker 32\n", false}, {"en_US", "speaker 3", false}, {"en_US", "Alice", false},
      {"zh_CN", "发言人 32", true},   {"zh_CN", "我", true},           {"zh_CN", "对方", true},
      {"zh_CN", "发言人 33", false},  {"zh_CN", "发言人 0", false},    {"zh_CN", "Speaker 3", false},
      {"zh_CN", "\n", false},
  };
  for (const Row& row : rows) {
    FakeLocale locale(row.locale);
    ScopedLocale scoped(locale);
    EXPECT_EQ(LexiconLearning::isPlaceholderSpeakerName(row.name), row.placeholder) << row.locale << " '" << row.name << "'";
  }
}

}  // namespace
}  // namespace vorn
