/*
 * Checks a text similarity from 0 to 1: one minus the edit distance divided by the length of the
 * longer text. Lengths and edits are counted in user-perceived characters, and canonically equal
 * spellings count as the same.
 */
#include <gtest/gtest.h>

#include <string>

#include "Engines/TextSimilarity.hpp"

namespace vorn {
namespace {

struct SimilarityCase {
  const char* name;
  std::string a;
  std::string b;
  double expected;
};

// "ok ok" against "okok" is one deletion in five characters, 1 - 1/5 = 0.8. Two empty texts would
// give 0/0 and are defined as 1.
TEST(TextSimilarityTest, Cases) {
  const SimilarityCase cases[] = {
      {"two empty strings", "", "", 1.0},
      {"empty and non-empty", "", "a", 0.0},
      {"one replacement in three", "abc", "abd", 1.0 - 1.0 / 3.0},
      {"flaw/lawn: distance 2 over 4", "flaw", "lawn", 0.5},
      {"case counts", "A", "a", 0.0},
      {"precomposed vs decomposed e-acute", "\u00e9", "e\u0301", 1.0},
      {"canonical equivalence inside longer text", "caf\u00e9s", "cafe\u0301s", 1.0},
      {"a combining mark is part of its character", "e\u0301", "e", 0.0},
      {"characters, not bytes: one CJK replacement", "会议记录", "会议纪录", 0.75},
      {"an emoji family is one character", "a\U0001F468\u200D\U0001F469\u200D\U0001F467", "ab", 0.5},
      {"CR LF is one character", "a\r\nb", "a\nb", 2.0 / 3.0},
      {"spaces and punctuation count", "ok ok", "okok", 0.8},
      {"insertion at the end", "kitten", "kittens", 1.0 - 1.0 / 7.0},
      {"completely different", "abc", "xyz", 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(TextSimilarity::normalized(c.a, c.b), c.expected) << c.name;
    // The measure is symmetric, so each pair is tried both ways.
    EXPECT_DOUBLE_EQ(TextSimilarity::normalized(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
}

TEST(TextSimilarityTest, InvalidUTF8NeverFailsAndStaysInRange) {
  std::string broken = "ab\xff\xfe";
  double value = TextSimilarity::normalized(broken, "abcd");
  // Just the range is checked, which leaves open how the broken bytes are compared with "cd".
  EXPECT_GE(value, 0.0);
  EXPECT_LE(value, 1.0);
  EXPECT_DOUBLE_EQ(TextSimilarity::normalized(broken, broken), 1.0);
}

}  // namespace
}  // namespace vorn
