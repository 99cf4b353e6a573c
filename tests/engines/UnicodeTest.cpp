/*
 * Checks the text helpers: splitting into grapheme clusters, counting them one text at a time or
 * in a batch, canonical form, case mapping and character properties. The single-text count is tied
 * to the split, and the batch count to the single-text count, so the three have to agree, also on
 * invalid UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Infra/Text/Unicode.hpp"

namespace vorn {
namespace {

TEST(UnicodeTest, CharactersAreGraphemeClustersThatJoinBackToTheText) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  };
  // In the last row "b" is a literal of its own because it is a hex digit and would otherwise be
  // read as part of the \xfe escape.
  const Case cases[] = {
      {"empty", "", {}},
      {"ASCII with CR LF", "a\r\nb\n", {"a", "\r\n", "b", "\n"}},
      {"decomposed accent", "e\u0301x", {"e\u0301", "x"}},
      {"skin tone and family emoji", "👍🏽👨‍👩‍👧", {"👍🏽", "👨‍👩‍👧"}},
      {"flags pair up", "🇨🇳🇫🇷", {"🇨🇳", "🇫🇷"}},
      {"Hangul jamo form one syllable", "\u1100\u1161\u11A8", {"\u1100\u1161\u11A8"}},
      {"invalid bytes stay, one character each", "a\xff\xfe" "b", {"a", "\xff", "\xfe", "b"}},
  };
  for (const auto& c : cases) {
    auto pieces = Unicode::characters(c.text);
    std::vector<std::string> got(pieces.begin(), pieces.end());
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(Unicode::characterCount(c.text), c.expected.size()) << c.name;
  }
}

TEST(UnicodeTest, CountsOfManyTextsAreTheirOwnCounts) {
  // Texts whose ends would join into one character if nothing stood between them.
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"ascii", "", "a\r", "\nb"},
      {"line ends in CR\r", "\n", "中文", ""},
      {"flag half \U0001F1E8", "\U0001F1F3 other half", "e", "\u0301 lone accent"},
      {"joiner \U0001F468\u200D", "\U0001F469", "bad \xE4\xB8", "\xAD tail", "\U0001F44D", "\U0001F3FD"},
  };
  // Counted separately, "a\r" and "\nb" have 2 + 2 = 4 characters; joined they would have 3, since
  // CR LF is one. The batch count must give the separate numbers.
  for (const auto& texts : lists) {
    std::vector<std::size_t> each;
    for (const auto& text : texts) each.push_back(Unicode::characterCount(text));
    EXPECT_EQ(Unicode::characterCounts(texts), each) << (texts.empty() ? "none" : texts[0]);
  }
}

TEST(UnicodeTest, CanonicalFormLowerCaseAndProperties) {
  EXPECT_EQ(Unicode::nfc("e\u0301"), "\u00e9");
  EXPECT_EQ(Unicode::nfc("plain"), "plain");
  EXPECT_EQ(Unicode::lowercased("ÀB Σ İ"), "àb σ i\u0307");  // root locale, not Turkish
  EXPECT_EQ(Unicode::uppercased("cmd+ß ǆ i"), "CMD+SS Ǆ I");    // full mapping, root locale
  // The length is passed explicitly because a plain C string would end at the NUL; the mapping
  // must carry on past it.
  EXPECT_EQ(Unicode::uppercased(std::string("a\0b", 3)), std::string("A\0B", 3));
  // Empty text gives U+0000, so a caller cannot tell it from text that starts with NUL. An invalid
  // first byte gives U+FFFD instead.
  EXPECT_EQ(Unicode::firstScalar(""), U'\0');
  EXPECT_EQ(Unicode::firstScalar("\xff" "a"), U'\uFFFD');
  EXPECT_EQ(Unicode::firstScalar("会议"), U'会');
  EXPECT_TRUE(Unicode::isAlphabetic(U'会'));
  EXPECT_TRUE(Unicode::isNumeric(U'½'));
  EXPECT_FALSE(Unicode::isNumeric(U'a'));
  EXPECT_TRUE(Unicode::isPunctuation(U'¿'));
  EXPECT_TRUE(Unicode::isSymbol(U'€'));
  EXPECT_TRUE(Unicode::isWhiteSpace(U'\u3000'));
  EXPECT_FALSE(Unicode::isPunctuation(U'€'));
}

}  // namespace
}  // namespace vorn
