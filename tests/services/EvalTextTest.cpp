/*
 * Checks how text is cut into comparable tokens and how two token lists are then compared.
 * normalizeMixed and normalizeEnglish cut under different rules, and normalize picks between them
 * by language code. editDistance and containsSubsequence work on the resulting lists, so both
 * sides of a comparison need the same normalizer to match reliably. The tests share no state.
 */
#include "Infra/Text/EvalText.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using EvalText::Tokens;

struct NormalizeCase {
  const char* text;
  Tokens expected;
};

TEST(EvalText, NormalizeMixedFoldsChineseAndEnglishIntoTokens) {
  // A bracket ends at the first closing mark, without nesting: "(p(q)r)" loses "(p(q)" and leaves
  // r. Removed text still separates, so "a<b>c" gives a and c, not ac. Digits become Chinese
  // numerals one by one, which splits "4o" into 四 and o.
  const NormalizeCase cases[] = {
      {"", {}},
      {"<b>[笑声](applause)...!! ——", {}},
      {"ＨＥＬＬＯ", {"hello"}},
      {"2024年", {"二", "零", "二", "四", "年"}},
      {"ＡＢＣ１２", {"abc", "一", "二"}},
      {"我们用GPT-4o开会", {"我", "们", "用", "gpt", "四", "o", "开", "会"}},
      // A letter outside ASCII splits the word; decomposed input is composed first.
      {"naïve", {"na", "ve"}},
      {"nai\u0308ve", {"na", "ve"}},
      {"don't 'quoted' ''' rock 'n' roll", {"don't", "quoted", "rock", "n", "roll"}},
      {"'", {}},
      // ASCII parentheses drop their content; full-width ones become ASCII only later.
      {"(aside)（保留）", {"保", "留"}},
      {"a<b>c x < y [a]b] (p(q)r)", {"a", "c", "x", "y", "b", "r"}},
      {"Hello\u2581world one\ntwo", {"hello", "world", "one", "two"}},
      {"\u212A", {"k"}},  // the Kelvin sign folds to a plain k
      // Only the two CJK blocks make tokens: kana, Hangul, extension B and CJK
      // punctuation separate and vanish; a compatibility ideograph folds into the block.
      {"カタカナ한국𠀀。、", {}},
      {"\u3400\u4DBF\u4E00\u9FFF\uA000", {"\u3400", "\u4DBF", "\u4E00", "\u9FFF"}},
      {"\uF900", {"\u8C48"}},
      {"bad \xFF utf8", {"bad", "utf", "八"}},
  };
  for (const NormalizeCase& c : cases) EXPECT_EQ(EvalText::normalizeMixed(c.text), c.expected) << "text: " << c.text;
}

TEST(EvalText, NormalizeEnglishKeepsLettersNumbersAndApostrophes) {
  // Unlike normalizeMixed, this form keeps bracketed words, digits and apostrophes at the edge of
  // a word: 'n' stays quoted here but becomes n there. Lowercasing depends on position, so the
  // last Σ of ΣΟΦΟΣ becomes ς and the first σ.
  const NormalizeCase cases[] = {
      {"", {}},
      {"Hello, World!", {"hello", "world"}},
      {"Café 42 ٣ ½", {"café", "42", "٣", "½"}},
      {"cafe\u0301", {"cafe\u0301"}},
      {"rock 'n' roll, dogs' toys", {"rock", "'n'", "roll", "dogs'", "toys"}},
      {"\u2581the\u2581cat", {"the", "cat"}},
      {"(aside) [x] <y>", {"aside", "x", "y"}},
      {"ＡＢＣ", {"ａｂｃ"}},  // no width folding here
      {"a-b_c\td", {"a", "b", "c", "d"}},
      {"ΣΟΦΟΣ", {"σοφος"}},
  };
  for (const NormalizeCase& c : cases) {
    EXPECT_EQ(EvalText::normalizeEnglish(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(EvalText, NormalizeChoosesByExactLanguageCode) {
  // The year tells the two normalizers apart: it stays whole only for exactly "en".
  const char* text = "2024 Don't";
  Tokens english = {"2024", "don't"};
  Tokens mixed = {"二", "零", "二", "四", "don't"};
  EXPECT_EQ(EvalText::normalize(text, "en"), english);
  EXPECT_EQ(EvalText::normalize(text, "EN"), mixed);
  EXPECT_EQ(EvalText::normalize(text, "en-US"), mixed);
  EXPECT_EQ(EvalText::normalize(text, ""), mixed);
}

TEST(EvalText, IsCJKLooksAtTheFirstScalarOnly) {
  // Both ends of each block count as inside, and their outer neighbours do not. U+F900 is false
  // here although normalizeMixed keeps it, because that folds it to U+8C48 first.
  const std::pair<const char*, bool> cases[] = {
      {"中", true},      {"\u3400", true}, {"\u4DBF", true}, {"\u4E00", true},  {"\u9FFF", true},
      {"中\u0301", true}, {"\u33FF", false}, {"\u4DC0", false}, {"\uA000", false}, {"\uF900", false},
      {"𠀀", false},     {"あ", false},     {"a", false},      {"", false},
  };
  for (const auto& [character, expected] : cases) EXPECT_EQ(EvalText::isCJK(character), expected) << character;
}

TEST(EvalText, EditDistanceCountsTokenEdits) {
  struct Case {
    Tokens first, second;
    std::int64_t expected;
  };
  // Insertions, deletions and substitutions cost one each: kitten to sitting swaps k for s and e
  // for i, then adds g. Exchanging two neighbours has no discount and costs 2.
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, 0},
      {{}, {"a", "b", "c"}, 3},
      {{"a", "b", "c"}, {}, 3},
      {{}, {}, 0},
      {{"k", "i", "t", "t", "e", "n"}, {"s", "i", "t", "t", "i", "n", "g"}, 3},
      {{"a", "b"}, {"b", "a"}, 2},
      {{"the", "cat", "sat"}, {"the", "cat", "sat", "down"}, 1},
      {{"caf\u00E9"}, {"cafe\u0301"}, 0},  // canonically equivalent tokens are equal
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvalText::editDistance(c.first, c.second), c.expected)
        << ::testing::PrintToString(c.first) << " vs " << ::testing::PrintToString(c.second);
  }
}

TEST(EvalText, ContainsSubsequenceWantsAContiguousRun) {
  struct Case {
    Tokens haystack, needle;
    bool expected;
  };
  // An empty needle is never found, not even in an empty haystack, so a phrase that normalizes to
  // nothing does not count as present. In a b a b c the match starts at the second a, after a
  // failed start at the first.
  const Case cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}, true},
      {{"a", "b", "c"}, {"b", "c"}, true},
      {{"a", "b", "c"}, {"a", "c"}, false},
      {{"a", "b", "a", "b", "c"}, {"a", "b", "c"}, true},
      {{"a"}, {"a", "b"}, false},
      {{}, {}, false},
      {{"a"}, {}, false},
      {{"x", "caf\u00E9"}, {"cafe\u0301"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvalText::containsSubsequence(c.haystack, c.needle), c.expected)
        << ::testing::PrintToString(c.haystack) << " / " << ::testing::PrintToString(c.needle);
  }
}

TEST(EvalText, GroundsASummaryPhraseInItsTranscript) {
  // The full-width brackets keep 草案 in the transcript, while <noise> is dropped with its content.
  // Full-width digits fold to the same numerals, but 2025 ends in 五 where the transcript has 四,
  // which breaks the run.
  Tokens transcript = EvalText::normalizeMixed("我们决定在2024年发布 Version Two（草案）。<noise>");
  EXPECT_TRUE(EvalText::containsSubsequence(transcript, EvalText::normalizeMixed("２０２４年发布version two")));
  EXPECT_TRUE(EvalText::containsSubsequence(transcript, EvalText::normalizeMixed("草案")));
  EXPECT_FALSE(EvalText::containsSubsequence(transcript, EvalText::normalizeMixed("2025年发布")));
  EXPECT_FALSE(EvalText::containsSubsequence(transcript, EvalText::normalizeMixed("noise")));
}

TEST(EvalText, VersionTagIsFixed) {
  // The size is in UTF-8 bytes: nine Chinese characters of three bytes each plus 41 ASCII ones.
  EXPECT_EQ(EvalText::version.size(), 68u);
  EXPECT_EQ(EvalText::version, "vorn-norm-v1(d4 口径;en 为基础版,whisper normalizer 待移植)");
}

}  // namespace
}  // namespace vorn
