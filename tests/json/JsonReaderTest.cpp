/*
 * Tests decoding JSON text into C++ values and the exact messages given on failure. Most tests go
 * through decodeJSON, which picks the JsonCoding specialization of the target type; the syntax and
 * nesting tests call JsonDocument::parse directly. Sample stands for a user type with required and
 * optional fields, and failureOf turns a decoding failure into text that the tables can compare.
 */
#include <gtest/gtest.h>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {
namespace {

// The defaulted comparison is exact, also for the doubles, so the round-trip test accepts no
// rounding.
struct Sample {
  std::int64_t count;
  std::optional<std::string> note;
  std::vector<double> values;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace

// The specialization has to sit in vorn itself, because a template cannot be specialized inside an
// unnamed namespace that does not enclose it. It must also come before the first decodeJSON or
// encodeJSON of a Sample.
template <>
struct JsonCoding<Sample> {
  static void encode(JsonWriter& out, const Sample& s) {
    out.writeObject([&](JsonObjectWriter& o) {
      o.field("count", s.count);
      // An empty note writes no key at all, and decode reads the missing key back as std::nullopt.
      o.field("note", s.note);
      o.field("values", s.values);
    });
  }
  static Sample decode(const JsonReader& in) {
    const auto o = in.object();
    // Braced initializers run left to right, so with several bad fields the failure reported is
    // the first in the order count, note, values.
    return Sample{.count = o.required<std::int64_t>("count"),
                  .note = o.optional<std::string>("note"),
                  .values = o.required<std::vector<double>>("values")};
  }
};

namespace {

// Decodes `json` as T and returns the failure's what(), or "" when it decoded.
template <class T>
std::string failureOf(std::string_view json) {
  // Only JSONDecodingError becomes text. An exception of another type escapes and fails the
  // calling test.
  try {
    decodeJSON<T>(json);
    return "";
  } catch (const JSONDecodingError& error) {
    return error.what();
  }
}

TEST(JsonReader, ReadsEachTypeStrictly) {
  struct Row {
    const char* json;
    bool asInteger, asNumber, asBool, asString;
  };
  // The spelling decides what an integer is: 1.0 and 1e2 are whole but refused.
  // 9223372036854775808 is one past INT64_MAX, so it reads only as a double, and 1e400 overflows
  // even that. 0 and 1 are not booleans.
  const Row rows[] = {
      {"1", true, true, false, false},
      {"-9223372036854775808", true, true, false, false},
      {"9223372036854775807", true, true, false, false},
      {"9223372036854775808", false, true, false, false},
      {"1.0", false, true, false, false},
      {"1e2", false, true, false, false},
      {"1e400", false, false, false, false},
      {"-1e400", false, false, false, false},
      {"123456789012345678901234567890", false, true, false, false},
      {"true", false, false, true, false},
      {"0", true, true, false, false},
      {"\"1\"", false, false, false, true},
      {"null", false, false, false, false},
      {"[]", false, false, false, false},
      {"{}", false, false, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf<std::int64_t>(row.json).empty(), row.asInteger) << row.json;
    EXPECT_EQ(failureOf<double>(row.json).empty(), row.asNumber) << row.json;
    EXPECT_EQ(failureOf<bool>(row.json).empty(), row.asBool) << row.json;
    EXPECT_EQ(failureOf<std::string>(row.json).empty(), row.asString) << row.json;
  }
  EXPECT_EQ(decodeJSON<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. In the same way, 2147483648
  // below is one past the largest int.
  EXPECT_NE(failureOf<float>("1e39"), "");
  EXPECT_EQ(decodeJSON<float>("0.1"), 0.1f);
  EXPECT_NE(failureOf<int>("2147483648"), "");
}

TEST(JsonReader, RefusesMalformedAndHostileInput) {
  const std::string deep(100000, '[');
  // These objects are properly closed, so depth alone is the reason to refuse them. A parser that
  // recursed without a limit could exhaust the stack here instead of throwing.
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"a\":";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string rows[] = {
      "",
      " ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "NaN",
      "Infinity",
      "-Infinity",
      "[NaN]",
      "{\"a\":1} x",
      "\"\xC3\x28\"",        // invalid UTF-8 in a string
      "\"\xED\xA0\x80\"",    // an encoded surrogate
      "\"\\uD800\"",         // a lone escaped surrogate
      "'a'",
      "\"a\nb\"",            // raw control character
      deep,
      deep + std::string(100000, ']'),
      deepObjects,
  };
  for (const std::string& json : rows) {
    // The message shows just the first 40 bytes, since the deep rows run to 100,000 bytes and
    // more.
    EXPECT_THROW(JsonDocument::parse(json), JSONDecodingError) << json.substr(0, 40);
  }
}

TEST(JsonReader, BoundsNestingAtFiveHundredTwelve) {
  // nested(2) is "[[]]", so the argument is the number of arrays open at once. 512 is the last
  // depth accepted.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(JsonDocument::parse(nested(512)));
  EXPECT_THROW(JsonDocument::parse(nested(513)), JSONDecodingError);
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(JsonDocument::parse("[\"" + std::string(1000, '[') + "\\\"[\"]"));
}

TEST(JsonReader, ReadsObjectsWithOptionalAndRequiredKeys) {
  // Key order does not matter, the unknown key "extra" is skipped, and a missing note gives
  // std::nullopt, as does the null in the next case.
  EXPECT_EQ(decodeJSON<Sample>(R"({"values":[1,2.5],"count":3,"extra":{"x":[]}})"),
            (Sample{3, std::nullopt, {1, 2.5}}));
  EXPECT_EQ(decodeJSON<Sample>(R"({"count":3,"note":null,"values":[]})"), (Sample{3, std::nullopt, {}}));
  EXPECT_EQ(decodeJSON<Sample>(R"({"count":3,"note":"n","values":[]})"), (Sample{3, "n", {}}));

  struct Row {
    const char* json;
    const char* failure;
  };
  // A missing required key is named in the message itself, whereas a value of the wrong type is
  // prefixed with its path. A null count is present, so it counts as a wrong type. Array indexes
  // start at 0, and a failure at the top level has no path.
  const Row rows[] = {
      {R"({"values":[]})", R"(No value associated with key "count".)"},
      {R"({"count":null,"values":[]})", "count: Expected an integer but found null instead."},
      {R"({"count":"3","values":[]})", "count: Expected an integer but found a string instead."},
      {R"({"count":3,"note":4,"values":[]})", "note: Expected a string but found an integer instead."},
      {R"({"count":3,"values":[1,"2"]})", "values[1]: Expected a number but found a string instead."},
      {R"({"count":3,"values":null})", "values: Expected an array but found null instead."},
      {R"([{"count":3}])", "Expected an object but found an array instead."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failureOf<Sample>(row.json), row.failure) << row.json;
  }
  // A path through nested arrays and objects.
  EXPECT_EQ(failureOf<std::vector<Sample>>(R"([{"count":1,"values":[]},{"count":2,"values":[0,true]}])"),
            "[1].values[1]: Expected a number but found a boolean instead.");
}

TEST(JsonReader, RoundTripsThroughTheWriter) {
  // 5e-324 is the smallest positive double, which is lost if the writer prints too few digits or
  // the reader flushes it to zero.
  const Sample samples[] = {{0, std::nullopt, {}}, {-7, "caf\xC3\xA9 \"q\" \\ \n", {0.1, -1e300, 5e-324}}};
  for (const Sample& sample : samples) {
    const std::string json = encodeJSON(sample);
    EXPECT_EQ(decodeJSON<Sample>(json), sample) << json;
  }
  EXPECT_EQ(encodeJSON(Sample{1, std::nullopt, {}}), R"({"count":1,"values":[]})");
}

// By default a date is a number of seconds from 2001-01-01T00:00:00Z, and fractions and negatives
// are allowed. The two forms exclude each other: text is refused by default, and numbers are
// refused under iso8601.
TEST(JsonReader, ReadsDatesAsTheOptionsSay) {
  EXPECT_EQ(decodeJSON<Date>("0"), Date{0});
  EXPECT_EQ(decodeJSON<Date>("-3.5"), Date{-3.5});
  EXPECT_NE(failureOf<Date>(R"("2001-01-01T00:00:00Z")"), "");
  const JsonDecodingOptions iso{.dates = JsonDateDecoding::iso8601};
  EXPECT_EQ(decodeJSON<Date>(R"("2001-01-01T00:00:00Z")", iso), Date{0});
  EXPECT_THROW(decodeJSON<Date>("0", iso), JSONDecodingError);
  EXPECT_THROW(decodeJSON<Date>(R"("yesterday")", iso), JSONDecodingError);
}

TEST(JsonReader, ReadsUUIDsInEitherCase) {
  const UUID id = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(decodeJSON<UUID>(R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")"), id);
  EXPECT_EQ(decodeJSON<UUID>(R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")"), id);
  // The hyphens are required, braces are not accepted, and a number is no substitute for a string.
  for (const char* bad : {R"("E621E1F8C36C495A93FC0C247A3E6E5F")", R"("")", "1", R"("{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}")"}) {
    EXPECT_THROW(decodeJSON<UUID>(bad), JSONDecodingError) << bad;
  }
}

}  // namespace
}  // namespace vorn
