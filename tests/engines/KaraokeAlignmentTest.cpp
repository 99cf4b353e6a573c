/*
 * Checks how KaraokeAlignment::tokens cuts a display text into tokens, each carrying a spoken word
 * or none. The first test compares whole token lists for chosen texts, one rule or limit per row.
 * The second assembles texts and word lists from seeded random pieces and checks only what must
 * hold for any input. Both recognise a matched word by its random id, so two words with the same
 * text are still told apart.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Engines/KaraokeAlignment.hpp"

namespace vorn {
namespace {

using KaraokeAlignment::Token;

// Lays the words end to end, 100 ms each: the first runs from 0 to 100, the second from 100 to
// 200.
std::vector<Word> words(std::initializer_list<const char*> texts) {
  std::vector<Word> result;
  std::int64_t t = 0;
  for (const char* text : texts) {
    result.push_back(Word{UUID::random(), text, t, t + 100, 0.9});
    t += 100;
  }
  return result;
}

// Expected tokens as (text, index of the word or -1).
struct Expected {
  std::string text;
  int word;
};

TEST(KaraokeAlignmentTest, Cases) {
  struct Case {
    const char* name;
    std::string display;
    std::vector<Word> words;
    std::vector<Expected> expected;
  };
  // A gap of up to 3 characters without a letter or digit joins the word before it: " - " joins,
  // while " -- " with 4 stands alone. A word is looked for at most 8 characters ahead: "cd" after
  // "12345678" is found, but "fox" lies 13 characters after "the" and is not, so the rest stays
  // one gap.
  const Case cases[] = {
      {"no words, empty text", "", {}, {}},
      {"no words, punctuation only", "...", {}, {{"...", -1}}},
      {"words, empty text", "", words({"hello"}), {}},
      {"comma and space join the word before", "Hello, world", words({"hello", "world"}),
       {{"Hello, ", 0}, {"world", 1}}},
      {"a leading gap cannot join anything", "¿Qué?", words({"qué"}), {{"¿", -1}, {"Qué?", 0}}},
      {"case is ignored, accents are not", "¿Qué?", words({"que"}), {{"¿Qué?", -1}}},
      {"a word beyond 8 characters is skipped", "the quick brown fox", words({"the", "fox"}),
       {{"the", 0}, {" quick brown fox", -1}}},
      {"a word exactly 8 characters on still matches", "ab12345678cd", words({"ab", "cd"}),
       {{"ab", 0}, {"12345678", -1}, {"cd", 1}}},
      {"4 characters of punctuation make their own token", "a -- b", words({"a", "b"}),
       {{"a", 0}, {" -- ", -1}, {"b", 1}}},
      {"3 characters of punctuation join", "a - b", words({"a", "b"}), {{"a - ", 0}, {"b", 1}}},
      {"a single letter gap is its own token", "axb", words({"a", "b"}), {{"a", 0}, {"x", -1}, {"b", 1}}},
      {"a single digit gap is its own token", "a1b", words({"a", "b"}), {{"a", 0}, {"1", -1}, {"b", 1}}},
      {"repeated words match in turn", "la la", words({"la", "la"}), {{"la ", 0}, {"la", 1}}},
      {"an empty word takes no id", "hi there", words({"", "hi", "there"}), {{"hi ", 1}, {"there", 2}}},
      {"a missing word leaves its text to a gap", "we ship today", words({"we", "deploy", "today"}),
       {{"we", 0}, {" ship ", -1}, {"today", 2}}},
      {"characters, not bytes, and canonical equivalence", "Cafe\u0301 ok", words({"caf\u00e9", "ok"}),
       {{"Cafe\u0301 ", 0}, {"ok", 1}}},
      {"a trailing symbol joins the last word", "costs 5€", words({"costs", "5"}), {{"costs ", 0}, {"5€", 1}}},
  };
  for (const auto& c : cases) {
    std::vector<Token> got = KaraokeAlignment::tokens(c.display, c.words);
    std::vector<Token> want;
    for (const auto& e : c.expected) {
      std::optional<Word> word;
      // Copies the row's own word, random id included, so a token tied to an equal text elsewhere
      // in the list would not match.
      if (e.word >= 0) word = c.words[static_cast<std::size_t>(e.word)];
      // The size is read before the push, so the expected ids count 0, 1, 2 and so on.
      want.push_back(Token{static_cast<std::int64_t>(want.size()), e.text, word});
    }
    EXPECT_EQ(got, want) << c.name;
  }
}

// Whatever the edits, the tokens join back to the display text and keep their ids and
// word order: the library's search depends on it.
TEST(KaraokeAlignmentTest, InvariantsHoldOnEditedTexts) {
  // Some pieces are one character made of several code points: the decomposed accent, the emoji
  // with a skin tone and the CR LF pair.
  const std::vector<std::string> pieces = {"we",  "ship", "Friday", " ", ", ", "--", "...", "会议", "é",
                                           "e\u0301", "👍🏽", "\r\n", "x", "1", "¿", "OK"};
  // The fixed seed and plain remainders, with no library distribution, give the same rounds on
  // every run and platform.
  std::mt19937 random(7);
  for (int round = 0; round < 500; ++round) {
    std::string display;
    std::vector<Word> spoken;
    int count = static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[random() % pieces.size()];
      display += piece;
      // About two pieces in three are also spoken, and the next line adds a random word about one
      // time in five, so the lists have words missing, extra and out of place.
      if (random() % 3 != 0) spoken.push_back(Word{UUID::random(), piece, i * 10, i * 10 + 5, 1});
      if (random() % 5 == 0) spoken.push_back(Word{UUID::random(), pieces[random() % pieces.size()], 0, 0, 1});
    }
    std::vector<Token> result = KaraokeAlignment::tokens(display, spoken);
    std::string joined;
    std::size_t nextWord = 0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      joined += result[i].text;
      ASSERT_EQ(result[i].id, static_cast<std::int64_t>(i)) << "round " << round;
      // nextWord only moves forward and passes over words that got no token. A word used twice or
      // out of order is no longer ahead, so the search runs off the end and the assertion fails.
      if (result[i].word) {
        while (nextWord < spoken.size() && !(spoken[nextWord].id == result[i].word->id)) ++nextWord;
        ASSERT_LT(nextWord, spoken.size()) << "round " << round << ": words out of order";
        ++nextWord;
      } else if (i > 0) {
        // Neighbouring text without a word must come as one token, not two.
        ASSERT_TRUE(result[i - 1].word) << "round " << round << ": two wordless tokens in a row";
      }
    }
    ASSERT_EQ(joined, display) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn
