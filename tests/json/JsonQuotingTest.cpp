/*
 * Checks that appendJsonQuoted adds a quoted, escaped string to existing text and puts U+FFFD (EF
 * BF BD) in place of malformed UTF-8.
 */
#include "Infra/JSON/JsonQuoting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

// The text already in the buffer shows that quoting appends and does not overwrite.
std::string afterPrefix(std::string_view text) {
  std::string out = "prefix:";
  appendJsonQuoted(out, text);
  return out;
}

TEST(JsonQuoting, EscapesControlsAndRepairsUTF8) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // E4 BC is a valid start cut short and yields one U+FFFD, while ED A0 80 yields three, since A0
  // may not follow ED. The explicit length 3 keeps the NUL byte in the input.
  const Row rows[] = {
      {"empty", "", R"(prefix:"")"},
      {"quote and backslash", "a\"b\\c", R"(prefix:"a\"b\\c")"},
      {"tab, line feed, return", "\t\n\r", R"(prefix:"\t\n\r")"},
      {"backspace and form feed in hex", "\b\f", R"(prefix:"\u0008\u000c")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"(prefix:"\u0001\u001f\u0000")"},
      {"slash and DEL raw", "a/b\x7F", "prefix:\"a/b\x7F\""},
      {"non-ASCII as UTF-8", "caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8", "prefix:\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\xA8\""},
      {"lone continuation byte", "a\x80z", "prefix:\"a\xEF\xBF\xBDz\""},
      {"truncated sequence is one part", "a\xE4\xBC", "prefix:\"a\xEF\xBF\xBD\""},
      {"truncated before ASCII", "\xE4\xBC" "b", "prefix:\"\xEF\xBF\xBD" "b\""},
      {"overlong slash", "\xC0\xAF", "prefix:\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "prefix:\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "prefix:\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) EXPECT_EQ(afterPrefix(row.input), row.expected) << row.name;
}

}  // namespace
}  // namespace vorn
