/*
 * Pins the exact text that a log event turns into: the JSON line, the plain message and the
 * standard-error line. Most tests build a LogEvent at one fixed instant, call its renderers and
 * compare whole strings, so a changed byte, member order or escape shows up. Separate tests cover
 * broken UTF-8, number formatting, timestamps and equality. The JSON line escapes and repairs its
 * text, while the message carries event names as they are.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "Infra/Logging/LogEvent.hpp"
#include "Infra/Logging/LogText.hpp"

namespace vorn {
namespace {

using namespace std::chrono;

// The day becomes a count of days since 1970, the time of day is added, and the sum takes the
// finer unit, milliseconds. A time of 24 hours or more would run on into the next day.
Date utc(year_month_day day, milliseconds time) {
  return Date::fromMillisecondsSince1970((sys_days{day}.time_since_epoch() + time).count());
}

// 2026-03-04T05:06:07.089Z
const Date kExampleTime = utc(2026y / March / 4, 5h + 6min + 7s + 89ms);

// Each call builds a new event, so the equality test compares two separately made objects. The
// four pairs cover text, an integer, a double and a boolean.
LogEvent exampleEvent() {
  LogValue reducedError = LogValue::literal("NSPOSIXErrorDomain#28");
  return LogEvent{kExampleTime,
                  LogLevel::error,
                  LogCategory::persistence,
                  "1A2B3C4D",
                  "transcript.saveFailed",
                  {{"error", reducedError}, {"utterances", LogValue::count(42)}, {"ratio", 0.25}, {"ok", false}}};
}

// The standard-error line is the message with "[level category] " in front and a line feed behind.
// The JSON line ends without a line feed, and its meeting member is left out, not written as null,
// when there is no meeting.
TEST(LogEventTest, WorkedExamplesKeepTheirExactBytes) {
  struct Row {
    const char* name;
    LogEvent event;
    const char* line;
    const char* message;
    const char* standardError;
  };
  // In the JSON line a key that clashes with a fixed member gets an underscore, and nothing is
  // merged: "level_" and "level" both come out as "level_", with 2 and -3. A tab stays raw in the
  // message because event names are not sanitised, whereas the lone delete character is a value,
  // becomes a blank and is trimmed to nothing. Literals such as "\x1B" "e" are split because a hex
  // escape would otherwise swallow the following e as another digit.
  const Row rows[] = {
      {"error with meeting and four pairs", exampleEvent(),
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"error","category":"persistence","meeting":"1A2B3C4D",)"
       R"("event":"transcript.saveFailed","error":"NSPOSIXErrorDomain#28","utterances":42,"ratio":0.25,"ok":false})",
       "transcript.saveFailed meeting=1A2B3C4D error=NSPOSIXErrorDomain#28 utterances=42 ratio=0.25 ok=false",
       "[error persistence] transcript.saveFailed meeting=1A2B3C4D error=NSPOSIXErrorDomain#28 utterances=42 "
       "ratio=0.25 ok=false\n"},
      {"no meeting, no pairs", LogEvent{kExampleTime, LogLevel::debug, LogCategory::mcp, std::nullopt, "deleteAll", {}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"debug","category":"mcp","event":"deleteAll"})", "deleteAll",
       "[debug mcp] deleteAll\n"},
      {"meeting, no pairs",
       LogEvent{kExampleTime, LogLevel::notice, LogCategory::import, "00000000", "import.started", {}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"notice","category":"import","meeting":"00000000","event":"import.started"})",
       "import.started meeting=00000000", "[notice import] import.started meeting=00000000\n"},
      {"reserved keys are suffixed in the line only",
       LogEvent{kExampleTime,
                LogLevel::warning,
                LogCategory::ui,
                std::nullopt,
                "e",
                {{"meeting", "x"}, {"ts", 1}, {"level_", 2}, {"event", true}, {"category", 0.5}, {"level", -3}, {"ts", 4}}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"warning","category":"ui","event":"e","meeting_":"x","ts_":1,)"
       R"("level_":2,"event_":true,"category_":0.5,"level_":-3,"ts_":4})",
       "e meeting=x ts=1 level_=2 event=true category=0.5 level=-3 ts=4",
       "[warning ui] e meeting=x ts=1 level_=2 event=true category=0.5 level=-3 ts=4\n"},
      {"quote and backslash in the event name",
       LogEvent{kExampleTime, LogLevel::fault, LogCategory::asr, std::nullopt, "a\"b\\c", {}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"fault","category":"asr","event":"a\"b\\c"})", "a\"b\\c",
       "[fault asr] a\"b\\c\n"},
      {"controls in names are escaped in the line",
       LogEvent{kExampleTime, LogLevel::info, LogCategory::lid, std::nullopt, "a\tb\nc\rd\x1B" "e\x01", {}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"info","category":"lid","event":"a\tb\nc\rd\u001be\u0001"})",
       "a\tb\nc\rd\x1B" "e\x01", "[info lid] a\tb\nc\rd\x1B" "e\x01\n"},
      {"text outside ASCII is written as itself",
       LogEvent{kExampleTime, LogLevel::info, LogCategory::summary, std::nullopt, "s", {{"title", "会议 ✓"}, {"del", "\x7F"}}},
       R"({"ts":"2026-03-04T05:06:07.089Z","level":"info","category":"summary","event":"s","title":"会议 ✓","del":""})",
       "s title=会议 ✓ del=", "[info summary] s title=会议 ✓ del=\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.event.jsonLine(), row.line) << row.name;
    EXPECT_EQ(row.event.message(), row.message) << row.name;
    EXPECT_EQ(row.event.standardErrorLine(), row.standardError) << row.name;
  }
}

// Meeting text gets the same escaping as other text. The replacement character stands in its own
// ordinary literal because a raw string does not process \x escapes.
TEST(LogEventTest, TheMeetingMemberIsAlwaysAValidJSONString) {
  LogEvent event{kExampleTime, LogLevel::info, LogCategory::ui, "a\"b\\c\n\xFF", "e", {}};
  EXPECT_EQ(event.jsonLine(),
            R"({"ts":"2026-03-04T05:06:07.089Z","level":"info","category":"ui","meeting":"a\"b\\c\n)"
            "\xEF\xBF\xBD"
            R"(","event":"e"})");
}

// The name ends in a lead byte with no continuation, and the key in a byte that UTF-8 never uses.
// Each turns into one U+FFFD.
TEST(LogEventTest, InvalidUTF8NeverReachesALineUnescaped) {
  LogEvent event{kExampleTime, LogLevel::info, LogCategory::ui, std::nullopt, "bad\xC3", {{"k\xFF", 1}}};
  EXPECT_EQ(event.jsonLine(),
            R"({"ts":"2026-03-04T05:06:07.089Z","level":"info","category":"ui","event":"bad)"
            "\xEF\xBF\xBD"
            R"(","k)"
            "\xEF\xBF\xBD"
            R"(":1})");
}

// Whole numbers keep ".0", so 3.0 still reads as a double, and negative zero keeps its sign. Small
// values change to an exponent between 0.0001 and 0.00001, and 1e16 has one while
// 123456789012345.0 does not. JSON has no NaN or infinity, so the line says null where the message
// says nan, inf or -inf.
TEST(LogEventTest, DoublesUseTheShortestRoundTripText) {
  struct Row {
    double value;
    const char* inLine;
    const char* inMessage;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {0.25, "0.25", "0.25"},
      {3.0, "3.0", "3.0"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "1e-05"},
      {1.5e-7, "1.5e-07", "1.5e-07"},
      {1234.5, "1234.5", "1234.5"},
      {-2.5, "-2.5", "-2.5"},
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3.0, "0.3333333333333333", "0.3333333333333333"},
      {100.0, "100.0", "100.0"},
      {123456789012345.0, "123456789012345.0", "123456789012345.0"},
      {1e16, "1e+16", "1e+16"},
      {1.2e300, "1.2e+300", "1.2e+300"},
      {-3e-300, "-3e-300", "-3e-300"},
      {std::nan(""), "null", "nan"},
      {inf, "null", "inf"},
      {-inf, "null", "-inf"},
  };
  for (const Row& row : rows) {
    LogEvent event{kExampleTime, LogLevel::debug, LogCategory::ui, std::nullopt, "d", {{"v", row.value}}};
    const std::string line = event.jsonLine();
    // The searched text "v": is four characters long, so adding 4 lands on the value. The closing
    // brace is expected straight after it because this is the last member.
    EXPECT_EQ(line.substr(line.find("\"v\":") + 4), std::string(row.inLine) + "}") << row.inMessage;
    EXPECT_EQ(event.message(), std::string("d v=") + row.inMessage) << row.inMessage;
  }
}

// Fractions are cut downwards, not rounded: 999.6 ms prints as .999 and does not carry into the
// next second. Before 1970 the cut still goes towards the past, so -0.5 s is 23:59:59.500 of the
// day before. Date{0} is the start of 2001, not of 1970.
TEST(LogEventTest, TimestampsAreUTCWithTheMillisecondsCut) {
  struct Row {
    const char* name;
    Date instant;
    const char* expected;
  };
  const Row rows[] = {
      {"worked example", kExampleTime, "2026-03-04T05:06:07.089Z"},
      {"on a second", utc(2026y / March / 4, 5h + 6min + 7s), "2026-03-04T05:06:07.000Z"},
      {"12.9999 s past the minute", Date::fromSecondsSince1970(1772600532.9999), "2026-03-04T05:02:12.999Z"},
      {"999.6 ms stays in its second", Date::fromSecondsSince1970(1772600532.9996), "2026-03-04T05:02:12.999Z"},
      {"epoch", Date::fromSecondsSince1970(0), "1970-01-01T00:00:00.000Z"},
      {"before the epoch", Date::fromSecondsSince1970(-0.5), "1969-12-31T23:59:59.500Z"},
      {"reference date", Date{0}, "2001-01-01T00:00:00.000Z"},
      {"leap day", utc(2024y / February / 29, 23h + 59min + 59s + 999ms), "2024-02-29T23:59:59.999Z"},
      {"every millisecond of a second survives", utc(2026y / January / 1, 1ms), "2026-01-01T00:00:00.001Z"},
  };
  for (const Row& row : rows) EXPECT_EQ(LogEvent::iso8601(row.instant), row.expected) << row.name;

  // Times no program logs still give a line, never undefined behaviour.
  for (double odd : {std::nan(""), 1e300, -1e300}) {
    // Only the closing Z is checked, so the date printed for such instants is left open.
    EXPECT_EQ(LogEvent::iso8601(Date{odd}).back(), 'Z') << odd;
  }

  // Whole milliseconds print as themselves, whatever binary error the double carries.
  for (long long ms = 1772600532000; ms < 1772600533000; ++ms) {
    // The start is a multiple of 1000, so the loop meets every remainder from 0 to 999. Twenty
    // characters come before the milliseconds, and stoi reads "089" as decimal 89.
    const std::string text = LogEvent::iso8601(Date::fromMillisecondsSince1970(ms));
    ASSERT_EQ(std::stoi(text.substr(20, 3)), ms % 1000) << text;
  }
}

TEST(LogEventTest, EqualityComparesAllFields) {
  LogEvent a = exampleEvent();
  EXPECT_EQ(a, exampleEvent());
  LogEvent b = a;
  // Each change starts again from a full copy of the example, so one field alone makes the
  // difference.
  b.meeting.reset();
  EXPECT_NE(a, b);
  b = a;
  b.metadata.set("ok", true);
  EXPECT_NE(a, b);
  b = a;
  b.event = "transcript.saved";
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorn
