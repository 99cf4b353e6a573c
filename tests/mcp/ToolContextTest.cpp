/*
 * Checks what the tools share through ToolContext: reading date ranges, limits and cursors from
 * the arguments, building header lines, and finding the person or meeting a text refers to.
 * Arguments arrive as JSON and leave as plain values, or as a ToolError whose message tells the
 * assistant what to do next. The helpers turn such an error into a string, so that results and
 * messages can stand in the same table. Voiceprints are given when the context is built, while
 * meetings are added to its database by the test that needs them.
 */
#include <gtest/gtest.h>

#include "Protocol/MCPTool.hpp"
#include "Tools/ToolContext.hpp"

namespace vorn {
namespace {

Voiceprint person(const char* id, const char* name) {
  Voiceprint voiceprint;
  voiceprint.id = *UUID::parse(id);
  voiceprint.name = name;
  return voiceprint;
}

Meeting meeting(const char* id, const char* title, Date createdAt) {
  Meeting m;
  m.id = *UUID::parse(id);
  m.title = title;
  m.createdAt = createdAt;
  m.startedAt = createdAt;
  return m;
}

class ToolContextTest : public ::testing::Test {
 protected:
  // Two names differ only in case, and two share both the start of their name and the start of
  // their id, so that lookups can be ambiguous in either way.
  ToolContext context{AppDatabase::inMemory(),
                      {person("AAAA0001-0000-4000-8000-000000000001", "Anna"),
                       person("AAAA0002-0000-4000-8000-000000000002", "anna"),
                       person("BBBB0003-0000-4000-8000-000000000003", "Zo\xC3\xAB Lee"),
                       person("CCCC0004-0000-4000-8000-000000000004", "Bob Stone"),
                       person("CCCC0005-0000-4000-8000-000000000005", "Bobby Tables")},
                      *Calendar::inZone("Europe/Berlin")};
  // Taken from the context's calendar, so it has to be declared after the context.
  Date now = *context.calendar.date(2026, 7, 15, 12, 0, 0);

  // A body that does not throw gives "no error", which then shows up as a mismatch. Exceptions of
  // other types pass through and fail the test.
  std::string error(const std::function<void()>& body) {
    try {
      body();
    } catch (const ToolError& e) {
      return e.what();
    }
    return "no error";
  }
  // Writes the field, then both bounds with "-" for one that is absent. An error message takes the
  // place of the whole text.
  std::string range(const std::string& arguments) {
    std::string text;
    try {
      auto r = context.dateRange(JSONValue::parse(arguments), now);
      auto show = [&](const std::optional<Date>& d) {
        return d ? context.calendar.format(*d, "yyyy-MM-dd HH:mm:ss.SSS") : std::string("-");
      };
      return std::string(rawValue(r.field)) + " " + show(r.since) + " / " + show(r.until);
    } catch (const ToolError& e) {
      return e.what();
    }
  }
};

TEST_F(ToolContextTest, DateRange) {
  const std::string unreadable =
      "Could not read \"since\": \" yesterday\".\nUse a relative amount (\"7d\", \"1w\", \"3m\", \"-P7D\", \"-P1M\") "
      "for \"the last N \u2026\", or an absolute date (\"2026-07-01\", \"2026-07-01T09:00:00\").\nTo get the most "
      "recent meetings, omit since entirely.";
  struct Row {
    const char* arguments;
    std::string expected;
  };
  // An empty string or a value of the wrong type counts as left out, but a string of blanks is an
  // error. Texts are trimmed before parsing, yet messages quote them as given. "since" is checked
  // first, so with two bad bounds only that one is reported. Equal bounds are allowed, and a plain
  // date as "until" covers its whole day.
  const Row rows[] = {
      {R"({})", "added - / -"},
      {R"("not an object")", "added - / -"},
      {R"({"since":"","until":7,"date_field":"HAPPENED"})", "added - / -"},
      {R"({"date_field":"happened"})", "happened - / -"},
      {R"({"since":"7d"})", "added 2026-07-08 12:00:00.000 / -"},
      {R"({"since":" -7d\t"})", "added 2026-07-08 12:00:00.000 / -"},
      {R"({"since":"3m"})", "added 2026-04-15 12:00:00.000 / -"},
      {R"({"until":"2026-07-01"})", "added - / 2026-07-01 23:59:59.999"},
      {R"({"until":"2026-07-01 09:00"})", "added - / 2026-07-01 09:00:00.000"},
      {R"({"since":"2026-07-01","until":"2026-07-01"})", "added 2026-07-01 00:00:00.000 / 2026-07-01 23:59:59.999"},
      {R"({"since":"2026-07-01 09:00","until":"2026-07-01 09:00"})",
       "added 2026-07-01 09:00:00.000 / 2026-07-01 09:00:00.000"},
      {R"({"since":" "})", "Empty value for \"since\". Omit it entirely for no bound."},
      {R"({"since":"7d","until":"\t"})", "Empty value for \"until\". Omit it entirely for no bound."},
      {R"({"since":" yesterday","until":" "})", unreadable},
      {R"({"since":"2026-07-01 09:01","until":"2026-07-01 09:00"})",
       "since (2026-07-01 09:01) is after until (2026-07-01 09:00). Swap them or drop one."},
  };
  for (const auto& row : rows) EXPECT_EQ(range(row.arguments), row.expected) << row.arguments;
}

TEST_F(ToolContextTest, LimitAndCursor) {
  struct LimitRow {
    const char* arguments;
    std::int64_t expected;
  };
  // The default is 20 and results are held between 1 and 100. A string of digits counts as a
  // number, but "5 " with its blank does not. 12.5 is rounded to 13. Other types give the default.
  const LimitRow limits[] = {
      {R"({})", 20},          {R"({"limit":0})", 1},      {R"({"limit":-3})", 1},     {R"({"limit":1000})", 100},
      {R"({"limit":"50"})", 50}, {R"({"limit":12.5})", 13}, {R"({"limit":true})", 20}, {R"({"limit":null})", 20},
      {R"({"limit":"5 "})", 20}, {R"([{"limit":5}])", 20},
  };
  for (const auto& row : limits) {
    EXPECT_EQ(ToolContext::limit(JSONValue::parse(row.arguments), 20, 100), row.expected) << row.arguments;
  }

  EXPECT_EQ(ToolContext::cursor(20), "bzoyMA==");
  struct CursorRow {
    std::string cursor;
    std::int64_t expected;
  };
  // A cursor is the offset behind "o:", in Base64. One that can't be read, or that holds a
  // negative number, starts again from the first row instead of failing.
  const CursorRow cursors[] = {
      {ToolContext::cursor(20), 20}, {ToolContext::cursor(0), 0}, {ToolContext::cursor(123456), 123456},
      {"bzoyMA", 0},                  // unpadded
      {"bzoy MA==", 0},               // blank
      {"not base64!", 0},             {"", 0},
      {"LTU=", 0},                    // "-5"
      {"bzo=", 0},                    // "o:" without digits
      {"bzpvOjc=", 7},                // "o:o:7": every "o:" goes
      {"Kzk=", 9},                    // "+9"
      {"/w==", 0},                    // not UTF-8
  };
  for (const auto& row : cursors) {
    EXPECT_EQ(ToolContext::offset(JSONValue::object({{"cursor", row.cursor}})), row.expected) << row.cursor;
  }
  // A cursor given as a number is not taken for an offset, even though 20 would be a valid one.
  EXPECT_EQ(ToolContext::offset(JSONValue::object({{"cursor", 20}})), 0);

  // No note is due once offset and rows shown reach the total: 40 + 5 = 45, and 0 + 20 = 20.
  EXPECT_EQ(ToolContext::moreNote(5, 40, 45), std::nullopt);
  EXPECT_EQ(ToolContext::moreNote(20, 0, 20), std::nullopt);
  EXPECT_EQ(ToolContext::moreNote(20, 0, 45), "Showing 1\u201320 of 45. Next cursor: \"bzoyMA==\"");
  // The range runs from offset + 1 to offset + shown, here 21 to 40, and the next cursor carries
  // 40. Reading that cursor back must give the same number, or paging would skip or repeat rows.
  auto note = ToolContext::moreNote(20, 20, 45);
  EXPECT_EQ(note, "Showing 21\u201340 of 45. Next cursor: \"" + ToolContext::cursor(40) + "\"");
  EXPECT_EQ(ToolContext::offset(JSONValue::object({{"cursor", ToolContext::cursor(40)}})), 40);
}

TEST_F(ToolContextTest, HeaderAndRangeNote) {
  Date since = *context.calendar.date(2026, 7, 1);
  Date until = *context.calendar.date(2026, 7, 2, 18, 30);
  // The offset from UTC belongs to the moment passed in: July is summer time in Berlin, hence
  // +02:00.
  EXPECT_EQ(context.header("137 meetings", {}, now), "137 meetings \u00b7 times in Europe/Berlin (+02:00)");
  EXPECT_EQ(context.header("t", {"a", "b"}, now), "t \u00b7 a \u00b7 b \u00b7 times in Europe/Berlin (+02:00)");
  using Notes = std::vector<std::string>;
  // Without bounds the list is empty, so it adds no part to a header. With them it holds one note,
  // which the header can join to its title with middle dots.
  EXPECT_EQ(context.rangeNote(std::nullopt, std::nullopt, MCPDateField::added), Notes{});
  EXPECT_EQ(context.rangeNote(since, std::nullopt, MCPDateField::added), Notes{"added since 2026-07-01 00:00"});
  EXPECT_EQ(context.rangeNote(std::nullopt, until, MCPDateField::happened), Notes{"happened before 2026-07-02 18:30"});
  EXPECT_EQ(context.rangeNote(since, until, MCPDateField::added),
            Notes{"added 2026-07-01 00:00 \u2013 2026-07-02 18:30"});
}

TEST_F(ToolContextTest, ResolvePerson) {
  struct Row {
    const char* text;
    std::string expected;  // the name found, or the error
  };
  // The text is trimmed, and neither case nor the way an accent is encoded matters. The start of
  // an id is accepted if it fits one person, and a part of a name is enough, as in "tables".
  // Several matches are listed with their ids, so the next call can name one exactly.
  const Row rows[] = {
      {"Bob Stone", "Bob Stone"},
      {" bob stone\t", "Bob Stone"},
      {"ZOE\xCC\x88 LEE", "Zo\xC3\xAB Lee"},  // decomposed and upper case
      {"anna", "\"anna\" matches several people: `AAAA0001` Anna, `AAAA0002` anna. Pass one of their IDs."},
      {"bbbb", "Zo\xC3\xAB Lee"},
      {"cccc0005-", "Bobby Tables"},
      // The start of two identifiers falls through to the names, which hold no "cccc".
      {"cccc", "Vorn does not recognise anyone called \"cccc\" by voice.\nCall people_list to see who is known "
               "\u2014 only people the user has explicitly identified appear there; anyone still anonymous in a "
               "transcript does not."},
      {"bob", "\"bob\" matches several people: `CCCC0004` Bob Stone, `CCCC0005` Bobby Tables. Pass one of their IDs."},
      {"tables", "Bobby Tables"},
      {" ", "Empty person. Call people_list to see who is known."},
      {" Carol", "Vorn does not recognise anyone called \" Carol\" by voice.\nCall people_list to see who is known "
                 "\u2014 only people the user has explicitly identified appear there; anyone still anonymous in a "
                 "transcript does not."},
  };
  for (const auto& row : rows) {
    // Takes either the name or the error message, since each row expects just one of them.
    std::string found;
    try {
      found = context.resolvePerson(row.text).name;
    } catch (const ToolError& e) {
      found = e.what();
    }
    EXPECT_EQ(found, row.expected) << row.text;
  }
}

TEST_F(ToolContextTest, ResolveMeeting) {
  Date added = *context.calendar.date(2026, 7, 1, 9, 30);
  // The tab and the line break in this title must not break up the list in the message below,
  // which shows "Weekly sync".
  context.db.insertMeeting(meeting("3A074B9A-0000-4000-8000-000000000001", "Weekly\tsync\r\n", added));
  context.db.insertMeeting(meeting("3A074BFF-0000-4000-8000-000000000001", "Plan", added.addingSeconds(60)));
  for (int i = 0; i < 12; ++i) {
    // 36 characters of an identifier and the terminating NUL.
    char id[37];
    std::snprintf(id, sizeof id, "5E5E5E%02d-0000-4000-8000-000000000000", i);
    context.db.insertMeeting(meeting(id, "Standup", added));
  }
  // Together with the 5E5E5E ids this gives "5_5_5_" and "5%%%%%" something to find if they were
  // taken as patterns.
  context.db.insertMeeting(meeting("5F5F5F5F-0000-4000-8000-00000000005F", "Under_score", added));

  // Blanks around the id are dropped and its case is ignored; seven characters are enough here to
  // tell it from 3A074BFF.
  EXPECT_EQ(context.resolveMeeting(" 3a074b9 ").uuidString(), "3A074B9A-0000-4000-8000-000000000001");
  EXPECT_EQ(error([&] { context.resolveMeeting("3a074b"); }),
            "Ambiguous meeting ID \"3a074b\" \u2014 it matches 2 meetings:\n  `3A074B9A` Weekly sync (2026-07-01 09:30)\n"
            "  `3A074BFF` Plan (2026-07-01 09:31)\nPass more characters.");
  // The blanks do not count towards the six characters needed: five are left after trimming.
  EXPECT_EQ(error([&] { context.resolveMeeting(" 3A07B "); }),
            "Meeting ID \" 3A07B \" is too short. Pass at least 6 characters of the ID (for example \"3A074B9A\"), or "
            "call meetings_list to see the available meetings.");
  // Five characters as the user sees them, though six code points: still too short.
  EXPECT_EQ(error([&] { context.resolveMeeting("3A074\u0301"); }),
            "Meeting ID \"3A074\u0301\" is too short. Pass at least 6 characters of the ID (for example "
            "\"3A074B9A\"), or call meetings_list to see the available meetings.");
  EXPECT_EQ(error([&] { context.resolveMeeting("FFFFFF"); }),
            "No meeting matches ID \"FFFFFF\". It may have been deleted from the Vorn library.\nCall meetings_list to "
            "see what is available.");
  // "_" and "%" match only themselves.
  EXPECT_EQ(error([&] { context.resolveMeeting("5_5_5_"); }).substr(0, 30), "No meeting matches ID \"5_5_5_\"");
  // 30 characters cover the 22 before the id and the 8 of the quoted id itself, which leaves the
  // advice after it out of the comparison.
  EXPECT_EQ(error([&] { context.resolveMeeting("5%%%%%"); }).substr(0, 30), "No meeting matches ID \"5%%%%%\"");

  // Twelve meetings share this start, but the list and the number in the message both stop at ten,
  // which keeps the answer short.
  std::string ambiguous = error([&] { context.resolveMeeting("5e5e5e"); });
  std::string expected = "Ambiguous meeting ID \"5e5e5e\" \u2014 it matches 10 meetings:\n";
  // All twelve were added at the same time, so the ids alone tell the lines apart: 00 to 09 in
  // ascending order.
  for (int i = 0; i < 10; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  `5E5E5E%02d` Standup (2026-07-01 09:30)\n", i);
    expected += line;
  }
  EXPECT_EQ(ambiguous, expected + "Pass more characters.");
}

}  // namespace
}  // namespace vorn
