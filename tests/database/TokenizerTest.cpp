// The search tokenizer, driven through its FTS5 entry point, and the match pattern.

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Database/VornSearch.hpp"
#include "Database/VornTokenizer.hpp"

namespace vorn {
namespace {

// Runs the tokenizer with a callback that gathers each token, its byte range and its flags, then
// compares the result with a table of expectations. The tokenize helper serves input that must
// succeed; the tests of bad input and of a failing callback call the entry point themselves, to
// see its return code and what was gathered until then. The pattern test stands apart and compares
// strings only.
struct Token {
  std::string text;
  // Byte offsets into the original UTF-8 text, the end exclusive. They cannot be worked out from
  // the token: İstanbul covers 9 bytes, but its lower-case form has 10.
  int start, end;
  friend bool operator==(const Token&, const Token&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << t.text << " " << t.start << "-" << t.end;
  }
};

struct Collector {
  std::vector<Token> tokens;
  int failAt = -1;  // fail on this token (0-based), with SQLITE_NOMEM
  std::vector<int> flags;
};

int collect(void* context, int flags, const char* token, int length, int start, int end) {
  auto* c = static_cast<Collector*>(context);
  // The size before the push is the index of the incoming token, so the failing token is not
  // stored. The default of -1 matches no size.
  if (static_cast<int>(c->tokens.size()) == c->failAt) return SQLITE_NOMEM;
  c->tokens.push_back({std::string(token, static_cast<size_t>(length)), start, end});
  c->flags.push_back(flags);
  return SQLITE_OK;
}

std::vector<Token> tokenize(const std::string& text) {
  Collector c;
  EXPECT_EQ(VornTokenizer::tokenize(&c, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), collect),
            SQLITE_OK);
  // FTS5 uses a flag to place a token at the same position as the one before it. Zero gives each
  // token a position of its own, which phrase matching counts on.
  for (int f : c.flags) EXPECT_EQ(f, 0);
  return c.tokens;
}

// In the first case each ideograph takes 3 bytes and is a token by itself, at 5-8 and 8-11; the
// comma and space fill 11 and 12, so MEETING starts at 13. Traditional 會議 folds to 会议, so both
// spellings give the same tokens.
TEST(VornTokenizer, TokensAndOffsets) {
  struct Case {
    std::string text;
    std::vector<Token> tokens;
  } cases[] = {
      {"Hello世界, MEETING-Notes 2024",
       {{"hello", 0, 5}, {"世", 5, 8}, {"界", 8, 11}, {"meeting", 13, 20}, {"notes", 21, 26}, {"2024", 27, 31}}},
      {"ABC abc", {{"abc", 0, 3}, {"abc", 4, 7}}},
      {"Ünïcödé", {{"ünïcödé", 0, 11}}},
      {"會議", {{"会", 0, 3}, {"议", 3, 6}}},
      {"会议", {{"会", 0, 3}, {"议", 3, 6}}},
      {"R&D", {{"r", 0, 1}, {"d", 2, 3}}},
      {"foo_bar", {{"foo", 0, 3}, {"bar", 4, 7}}},
      {"3.14", {{"3", 0, 1}, {"14", 2, 4}}},
      {"Αθήνα Москва 서울", {}},
      {"かな漢字", {{"か", 0, 3}, {"な", 3, 6}, {"汉", 6, 9}, {"字", 9, 12}}},
      {"2×3÷4", {{"2", 0, 1}, {"3", 3, 4}, {"4", 6, 7}}},           // × and ÷ are not letters
      {"İstanbul", {{"i̇stanbul", 0, 9}}},                            // lower-casing lengthens
      {"x𠀀y", {{"x", 0, 1}, {"𠀀", 1, 5}, {"y", 5, 6}}},             // supplementary ideograph
      {"ｆｕｌｌ😀 done", {{"done", 17, 21}}},                          // fullwidth and emoji separate
      {"  ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize(c.text), c.tokens) << c.text;
}

TEST(VornTokenizer, NothingFromEmptyNullOrInvalidText) {
  Collector c;
  EXPECT_EQ(VornTokenizer::tokenize(&c, 0, nullptr, 5, collect), SQLITE_OK);
  EXPECT_EQ(VornTokenizer::tokenize(&c, 0, "abc", 0, collect), SQLITE_OK);
  EXPECT_EQ(VornTokenizer::tokenize(&c, 0, "abc", -1, collect), SQLITE_OK);
  // A stray byte, an overlong form, a surrogate and a cut-off sequence. Even the valid "abc" in
  // front yields no token, and the result is still SQLITE_OK.
  const std::string invalid[] = {"abc\xff", "ab\xc0\x80", "\xed\xa0\x80x", "abc\xe4\xb8"};
  for (const auto& text : invalid)
    EXPECT_EQ(VornTokenizer::tokenize(&c, 0, text.data(), static_cast<int>(text.size()), collect), SQLITE_OK);
  EXPECT_TRUE(c.tokens.empty());
}

TEST(VornTokenizer, StopsAtTheFirstFailingCallback) {
  Collector c;
  c.failAt = 1;
  std::string text = "one two three";
  EXPECT_EQ(VornTokenizer::tokenize(&c, 0, text.data(), static_cast<int>(text.size()), collect), SQLITE_NOMEM);
  EXPECT_EQ(c.tokens, (std::vector<Token>{{"one", 0, 3}}));
}

// Words are split at white space and quoted, with inner quotes doubled, so NOT, the colon and ^
// lose their FTS5 meaning. The last word gets a * to match as a prefix while it is being typed.
// Blank input gives no pattern at all.
TEST(VornSearch, MatchPattern) {
  struct Case {
    std::string input;
    std::optional<std::string> pattern;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\n\r\n\t", std::nullopt},
      {"\u3000", std::nullopt},  // ideographic space
      {"a", "\"a\"*"},
      {"say \"hi\"", "\"say\" \"\"\"hi\"\"\"*"},
      {"quarterly  \"plan\" 预算", "\"quarterly\" \"\"\"plan\"\"\" \"预算\"*"},
      {"NOT OR", "\"NOT\" \"OR\"*"},
      {"text:hello ^start", "\"text:hello\" \"^start\"*"},
      {"会议\u3000纪要", "\"会议\" \"纪要\"*"},
  };
  for (const auto& c : cases) EXPECT_EQ(VornSearch::matchPattern(c.input), c.pattern) << c.input;
}

}  // namespace
}  // namespace vorn
