/*
 * Tests the JSON text that encodeJSON and JsonWriter produce, byte for byte. The tables cover
 * strings, numbers, dates and UUIDs, and writeNested drives a JsonWriter by hand so that one
 * nested value can be compared with and without sorted keys. Values that JSON cannot express must
 * end in JSONEncodingError.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Malformed UTF-8 is replaced byte by byte here: the cut-off E4 BC becomes two U+FFFD. The
  // explicit length 3 keeps the NUL byte in the input.
  const Row rows[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"slash kept", "a/b", R"("a/b")"},
      {"non-ASCII as UTF-8", "caf\xC3\xA9 \xE4\xBC\x9A \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xBC\x9A \xF0\x9F\x98\x80\""},
      {"DEL and U+2028 raw", "\x7F\xE2\x80\xA8", "\"\x7F\xE2\x80\xA8\""},
      {"lone continuation byte", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xE4\xBC", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong slash", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(encodeJSON(row.input), row.expected) << row.name;
  }
  // Slashes stay bare unless this option is set.
  EXPECT_EQ(encodeJSON(std::string("/a/b"), {.escapeSlashes = true}), R"("\/a\/b")");
}

TEST(JsonWriter, WritesNumbersShortestAndExact) {
  struct Row {
    double value;
    const char* expected;
  };
  // The expected text is the shortest that reads back as the same double, so 1.0 loses its
  // fraction and 1.0 / 3 stops after 16 digits.
  const Row rows[] = {{0.0, "0"},        {1.0, "1"},          {-2.5, "-2.5"},        {0.1, "0.1"},
                      {1.0 / 3, "0.3333333333333333"},        {1e21, "1e+21"},       {5e-324, "5e-324"},
                      {0.6, "0.6"},      {123456789.125, "123456789.125"}};
  for (const Row& row : rows) {
    const std::string text = encodeJSON(row.value);
    EXPECT_EQ(text, row.expected) << row.value;
    EXPECT_EQ(decodeJSON<double>(text), row.value) << row.expected;
  }
  // A float needs its own shortest form: widened to double first, 0.1f would print as
  // 0.10000000149011612.
  EXPECT_EQ(encodeJSON(0.1f), "0.1");
  // The minimum is spelled as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  EXPECT_EQ(encodeJSON(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(encodeJSON(std::int64_t{42}), "42");
}

TEST(JsonWriter, RefusesNonFiniteNumbers) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double value : bad) {
    EXPECT_THROW(encodeJSON(value), JSONEncodingError) << value;
    // The cast keeps NaN and the infinities, so the float path must refuse them too.
    EXPECT_THROW(encodeJSON(static_cast<float>(value)), JSONEncodingError) << value;
    EXPECT_THROW(encodeJSON(std::vector<double>{1, value}), JSONEncodingError) << value;
    EXPECT_THROW(encodeJSON(Date{value}), JSONEncodingError) << value;
  }
}

// Lays out keys deliberately out of order at each level. Where the value is written through
// writer(), writeKey has to come directly before it.
void writeNested(JsonWriter& w) {
  w.writeObject([](JsonObjectWriter& o) {
    o.field("zeta", std::int64_t{1});
    o.writer().writeKey("alpha");
    o.writer().writeObject([](JsonObjectWriter& inner) {
      inner.field("b", true);
      inner.field("a", std::vector<std::string>{"x", "y"});
      inner.field("\xC3\xA9", "accent");
      // The empty optional leaves out the key "B" altogether, so it shows up in neither expected
      // text.
      inner.field("B", std::optional<std::string>{});
      inner.field("C", std::optional<std::string>{"c"});
    });
    o.field("mid", std::vector<std::int64_t>{});
    o.writer().writeKey("list");
    o.writer().beginArray();
    for (int i = 0; i < 2; ++i) {
      o.writer().writeObject([&](JsonObjectWriter& item) {
        item.field("y", std::int64_t{i});
        item.field("x", std::string(i == 0 ? "/" : "\\"));
      });
    }
    o.writer().endArray();
  });
}

TEST(JsonWriter, KeepsDeclarationOrderOrSortsKeys) {
  JsonWriter plain;
  writeNested(plain);
  EXPECT_EQ(plain.bytes(), R"({"zeta":1,"alpha":{"b":true,"a":["x","y"],"é":"accent","C":"c"},"mid":[],"list":[{"y":0,"x":"/"},{"y":1,"x":"\\"}]})");

  // Sorting applies inside nested objects too and goes by bytes: "C" comes before "a", and "é"
  // after "b". Array elements keep their order.
  JsonWriter sorted({.sortedKeys = true, .escapeSlashes = true});
  writeNested(sorted);
  EXPECT_EQ(sorted.bytes(),
            R"({"alpha":{"C":"c","a":["x","y"],"b":true,"é":"accent"},"list":[{"x":"\/","y":0},{"x":"\\","y":1}],)"
            R"("mid":[],"zeta":1})");
}

TEST(JsonWriter, WritesDatesAsTheOptionsSay) {
  const Date date = Date::fromSecondsSince1970(1740817800.75);  // 2025-03-01T08:30:00.75Z
  // 1740817800.75 less 978307200, the 1970 count for the start of 2001, is 762510600.75. The ISO
  // form drops the .75.
  EXPECT_EQ(encodeJSON(date), "762510600.75");
  EXPECT_EQ(encodeJSON(date, {.dates = JsonDateEncoding::iso8601}), R"("2025-03-01T08:30:00Z")");
  EXPECT_EQ(encodeJSON(Date{0}, {.dates = JsonDateEncoding::iso8601}), R"("2001-01-01T00:00:00Z")");
  // 1e18 seconds lies billions of years past 9999, beyond what a four-digit year can hold.
  EXPECT_THROW(encodeJSON(Date{1e18}, {.dates = JsonDateEncoding::iso8601}), JSONEncodingError);
}

TEST(JsonWriter, WritesUUIDsInUpperCase) {
  // Parsed from lower case, so the capitals in the output come from the writing side.
  const UUID id = *UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  EXPECT_EQ(encodeJSON(id), R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")");
}

}  // namespace
}  // namespace vorn
