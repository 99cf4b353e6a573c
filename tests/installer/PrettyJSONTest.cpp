/*
 * Pins down the text prettyJSON writes for nlohmann values: two-space indents, a space on both
 * sides of the colon, bare {} and [] when empty, keys in byte order.
 */
#include "Infra/PrettyJSON.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vorn {
namespace {

TEST(PrettyJSONTest, Layout) {
  struct Row {
    const char* input;
    const char* expected;
  };
  // 18446744073709551615 is the largest unsigned 64-bit integer, so a detour through a signed type
  // or a double would change it. 1.0 must keep its fraction.
  const Row rows[] = {
      {"{}", "{}"},
      {"[]", "[]"},
      {"null", "null"},
      {"true", "true"},
      {"-12", "-12"},
      {"18446744073709551615", "18446744073709551615"},
      {"0.1", "0.1"},
      {"1.0", "1.0"},
      {"1e300", "1e+300"},
      {R"("a/b")", R"("a/b")"},
      {R"("quote \" backslash \\ tab \t newline \n bell \u0007")",
       R"("quote \" backslash \\ tab \t newline \n bell \u0007")"},
      {R"("\u00e9\u4e2d\ud83d\ude00")", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {R"({"a":1})", "{\n  \"a\" : 1\n}"},
      {"[1,[2,[]],{}]", "[\n  1,\n  [\n    2,\n    []\n  ],\n  {}\n]"},
      // Byte order: upper case before lower case, ASCII before everything else.
      {R"({"b":1,"a":2,"B":3,"\u00e9":4,"aa":5,"":6})",
       "{\n  \"\" : 6,\n  \"B\" : 3,\n  \"a\" : 2,\n  \"aa\" : 5,\n  \"b\" : 1,\n  \"\xC3\xA9\" : 4\n}"},
      {R"({"o":{"z":[true,null],"y":{}}})",
       "{\n  \"o\" : {\n    \"y\" : {},\n    \"z\" : [\n      true,\n      null\n    ]\n  }\n}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    nlohmann::json value = nlohmann::json::parse(row.input);
    std::string written = prettyJSON(value);
    EXPECT_EQ(written, row.expected);
    // Reading the output back shows that the layout changed no value.
    EXPECT_EQ(nlohmann::json::parse(written), value);
  }
}

TEST(PrettyJSONTest, TextThatIsNotUTF8IsRefused) {
  // The byte 0xFF cannot occur in UTF-8, so the string has no JSON form and nlohmann's type_error
  // must reach the caller.
  EXPECT_THROW(prettyJSON(nlohmann::json{{"command", "/bin/\xff"}}), nlohmann::json::type_error);
}

}  // namespace
}  // namespace vorn
