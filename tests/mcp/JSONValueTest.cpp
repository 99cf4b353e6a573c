/*
 * Covers JSONValue from both sides: writing values as text, parsing text into values, and the
 * lenient accessors that read arguments. Most tests are tables whose rows sit on a boundary, such
 * as the largest int64 or the first depth refused. Objects are ordered lists of pairs, so repeated
 * keys behave differently depending on whether a value was built in code or parsed, and the tests
 * pin both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Protocol/JSONValue.hpp"

namespace vorn {
namespace {

// Doubles without a fraction are written as integers only below 1e15: 999999999999999.0 gives
// plain digits, while 1e15 gives "1e+15". Negative zero loses its sign. JSON has no form for NaN
// or infinity, so both become null. An object built in code keeps its repeated keys when written.
TEST(JSONValueWriter, WritesEachCaseCompactly) {
  struct Row {
    const char* name;
    JSONValue value;
    const char* expected;
  };
  const Row rows[] = {
      {"null", JSONValue(), "null"},
      {"true", JSONValue(true), "true"},
      {"negative int", JSONValue(-42), "-42"},
      {"int64 min", JSONValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"integral double", JSONValue(3.0), "3"},
      {"negative zero", JSONValue(-0.0), "0"},
      {"just below 1e15", JSONValue(999999999999999.0), "999999999999999"},
      {"1e15 is not integral path", JSONValue(1e15), "1e+15"},
      {"half", JSONValue(0.5), "0.5"},
      {"shortest round trip", JSONValue(0.1), "0.1"},
      {"2.25", JSONValue(2.25), "2.25"},
      {"nan", JSONValue(std::nan("")), "null"},
      {"infinity", JSONValue(std::numeric_limits<double>::infinity()), "null"},
      {"empty array", JSONValue(JSONValue::Array{}), "[]"},
      {"empty object", JSONValue(JSONValue::Object{}), "{}"},
      {"nested in order with duplicate keys",
       JSONValue::object({{"b", 1}, {"a", JSONValue::array({true, nullptr, "x"})}, {"b", 2}}),
       R"({"b":1,"a":[true,null,"x"],"b":2})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.serialized(), row.expected) << row.name;
}

TEST(JSONValueWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Row {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Row rows[] = {
      {"bell", "\a", R"("\u0007")"},
      {"controls", std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\u0008\u000c")"},
      {"letters", "\n\r\t", R"("\n\r\t")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"solidus raw", "a/b", R"("a/b")"},
      {"e acute raw", "\xC3\xA9", "\"\xC3\xA9\""},
      {"DEL and line separators raw", "\x7F\u2028\u2029", "\"\x7F\u2028\u2029\""},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"ill-formed UTF-8 as U+FFFD", "a\xFF\xC3", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& row : rows) EXPECT_EQ(JSONValue(row.text).serialized(), row.expected) << row.name;
}

// A number is an integer when its value is whole and fits int64, however it is spelled: 1e2 equals
// 100. 9223372036854775807 still fits; one more falls back to a double.
TEST(JSONValueParse, TellsIntegersFromOtherNumbers) {
  struct Row {
    const char* text;
    JSONValue expected;
  };
  const Row rows[] = {
      {"3", JSONValue(3)},
      {"3.0", JSONValue(3)},
      {"1e2", JSONValue(100)},
      {"-0.0", JSONValue(0)},
      {"2.5", JSONValue(2.5)},
      {"9223372036854775807", JSONValue(std::numeric_limits<std::int64_t>::max())},
      {"9223372036854775808", JSONValue(9223372036854775808.0)},
      {"1e19", JSONValue(1e19)},
      {"true", JSONValue(true)},
      {"null", JSONValue()},
      {"\"x\"", JSONValue("x")},
  };
  for (const auto& row : rows) EXPECT_EQ(JSONValue::parse(row.text), row.expected) << row.text;
}

// A repeated key keeps the place of its first appearance and takes the value of its last, so b
// stays ahead of a and ends as 3.
TEST(JSONValueParse, KeepsDocumentOrderAndTheLastOfARepeatedKey) {
  EXPECT_EQ(JSONValue::parse(R"({"b":1,"a":2,"b":3})").serialized(), R"({"b":3,"a":2})");
  // Past the small-object scan the index takes over; same outcome.
  std::string big = "{";
  // These are 40 distinct keys; the second k7 replaces a value, so the size must stay 40.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":\"again\"}";
  JSONValue value = JSONValue::parse(big);
  ASSERT_EQ(value.objectValue()->size(), 40u);
  EXPECT_EQ(*value["k7"], JSONValue("again"));
}

TEST(JSONValueParse, RefusesWhatIsNotOneDocument) {
  for (const char* text : {"", "hello", "{", "[1,]", "{\"a\":1} x", "1 2", "\"unterminated", "{'a':1}"}) {
    EXPECT_THROW(JSONValue::parse(text), JSONValue::ParseError) << text;
  }
  // The length of 7 keeps the text whole past the NUL, which is not white space in JSON and has to
  // be refused.
  EXPECT_THROW(JSONValue::parse(std::string("[1,\0 2]", 7)), JSONValue::ParseError);
}

// The limit is inclusive: kMaxDepth levels parse and one more throws. The 100,000-level inputs,
// closed and unclosed, must end in the same ParseError and not in an exhausted stack.
TEST(JSONValueParse, BoundsTheNestingDepth) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JSONValue::parse(nested(JSONValue::kMaxDepth)));
  EXPECT_THROW(JSONValue::parse(nested(JSONValue::kMaxDepth + 1)), JSONValue::ParseError);
  EXPECT_THROW(JSONValue::parse(std::string(100'000, '[')), JSONValue::ParseError);
  EXPECT_THROW(JSONValue::parse(nested(100'000)), JSONValue::ParseError);
}

// Text counts only if all of it is an optional sign followed by digits within int64, so "007"
// gives 7 while " 1" and "1.0" give nothing. Doubles are rounded, with halves going away from
// zero: 2.5 gives 3 and -2.5 gives -3. NaN, values out of range, booleans and null have no integer
// value.
TEST(JSONValueAccess, IntValue) {
  struct Row {
    const char* name;
    JSONValue value;
    std::optional<std::int64_t> expected;
  };
  const Row rows[] = {
      {"int", JSONValue(7), 7},
      {"text 007", JSONValue("007"), 7},
      {"text +12", JSONValue("+12"), 12},
      {"text -0", JSONValue("-0"), 0},
      {"text int64 min", JSONValue("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {"text past int64 max", JSONValue("9223372036854775808"), std::nullopt},
      {"text leading blank", JSONValue(" 1"), std::nullopt},
      {"text 12abc", JSONValue("12abc"), std::nullopt},
      {"text 1.0", JSONValue("1.0"), std::nullopt},
      {"text empty", JSONValue(""), std::nullopt},
      {"text sign only", JSONValue("-"), std::nullopt},
      {"2.5 away from zero", JSONValue(2.5), 3},
      {"-2.5 away from zero", JSONValue(-2.5), -3},
      {"12.4", JSONValue(12.4), 12},
      {"1e19", JSONValue(1e19), std::nullopt},
      {"nan", JSONValue(std::nan("")), std::nullopt},
      {"true", JSONValue(true), std::nullopt},
      {"null", JSONValue(), std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(row.value.intValue(), row.expected) << row.name;
}

TEST(JSONValueAccess, BoolStringArrayAndSubscript) {
  // Only the exact lower-case words convert; the number 1 is not taken for true.
  EXPECT_EQ(JSONValue("true").boolValue(), true);
  EXPECT_EQ(JSONValue("false").boolValue(), false);
  EXPECT_EQ(JSONValue("True").boolValue(), std::nullopt);
  EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);

  using Texts = std::vector<std::string>;
  // Elements that are not text are dropped, and a lone text acts as a list of one. An empty array
  // gives an empty list, which differs from the nullopt of a value that is no list at all.
  EXPECT_EQ(JSONValue::array({"a", 1, "b"}).stringArrayValue(), (Texts{"a", "b"}));
  EXPECT_EQ(JSONValue("a").stringArrayValue(), (Texts{"a"}));
  EXPECT_EQ(JSONValue(JSONValue::Array{}).stringArrayValue(), Texts{});
  EXPECT_EQ(JSONValue(5).stringArrayValue(), std::nullopt);

  // Built in code, the object still holds both pairs, and lookup returns the first. Parsing the
  // same pairs would have left only the last value.
  JSONValue object = JSONValue::object({{"k", 1}, {"k", 2}});
  ASSERT_NE(object["k"], nullptr);
  EXPECT_EQ(*object["k"], JSONValue(1));
  EXPECT_EQ(object["missing"], nullptr);
  EXPECT_EQ(JSONValue::array({"k"})["k"], nullptr);
  EXPECT_EQ(JSONValue(5).stringValue(), std::nullopt);
}

}  // namespace
}  // namespace vorn
