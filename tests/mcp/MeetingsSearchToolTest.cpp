/*
 * Checks how meetings_search turns a query into sections of matching snippets, and what it answers
 * when nothing matches or the query is unusable. The table runs whole calls against the fixture
 * library. The second test generates queries on both sides of the word limit, and the last calls
 * the static snippet function directly with hand-made hits, which needs no library at all.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "Protocol/JSONValue.hpp"
#include "Render/TextForms.hpp"
#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

// A section shows at most five hits. This meeting has eight, one title and seven transcript lines,
// so 8 - 5 = 3 are left for the closing line. The shorter "pricing wrap-up" comes ahead of the
// earlier but longer lines, and lines with equal text follow in time order.
const std::string kM2Section =
    "## `7C1D2E3F` Pricing review \u2014 {M2}\n"
    "- title \u2014 Pricing review\n"
    "- transcript at 00:54 \u2014 pricing wrap-up\n"
    "- transcript at 00:00 \u2014 more on pricing and discounts\n"
    "- transcript at 00:09 \u2014 more on pricing and discounts\n"
    "- transcript at 00:18 \u2014 more on pricing and discounts\n"
    "- \u2026and 3 more matches in this meeting";
// The first transcript hit is timed to the word "pricing." (1.5 s), not to its line.
const std::string kM1Section =
    "## `3A074B9A` Pricing plan approved \u2014 {M1}\n"
    "- summary \u2014 Pricing plan\n"
    "- summary \u2014 Pricing plan approved\n"
    "- transcript at 00:01 \u2014 Let's start with pricing.\n"
    "- transcript at 00:04 \u2014 The pricing plan is ready.\n"
    "- summary \u2014 The team reviewed the new pricing plan.";
// A query that is absent, blank or not a string gets this answer, and it wins over an unreadable
// since, so the query is checked before the range.
const std::string kMissing =
    "ERROR: Missing `query`. Pass the words to look for, e.g. query=\"\u5b9a\u4ef7 \u65b9\u6848\". To browse by date "
    "instead, use meetings_list.";
// Kept apart from the answer for words found nowhere, so that the reader knows to loosen the
// filters rather than change the words.
const std::string kOutside =
    "The words appear in the library but not within this range or section. Widen `since`/`until`, or drop `in`.";

// An empty `in` list excludes every part, unlike an empty source list in meetings_list, which
// filters nothing; the heading then has two spaces where the names would stand. Parts are named in
// a fixed order, summary before transcript, whatever order the call used. A search for titles only
// misses 3A074B9A, although its title contains the word: that text counts as a summary hit. The
// limit applies to meetings, and the heading still gives the full number.
TEST(MeetingsSearchTool, RendersSectionsFiltersAndErrors) {
  expectTable(&MeetingsSearchTool::make,
              {
                  {"all parts", R"({"query":"pricing"})",
                   "\"pricing\" \u2014 2 meetings \u00b7 {tz}\n\n" + kM2Section + "\n\n" + kM1Section},
                  {"limit 1 counts the rest", R"({"query":"pricing","limit":1})",
                   "\"pricing\" \u2014 2 meetings \u00b7 {tz}\n\n" + kM2Section +
                       "\n\nShowing 1 of 2. Raise `limit` or narrow the query."},
                  {"cleaned query, titles only", R"({"query":"  pricing\n","in":["title"]})",
                   "\"pricing\" \u2014 1 meeting \u00b7 in title \u00b7 {tz}\n\n## `7C1D2E3F` Pricing review \u2014 "
                   "{M2}\n- title \u2014 Pricing review"},
                  {"parts sorted, unknown names kept", R"({"query":"deck","in":["transcript","summary","bogus"]})",
                   "\"deck\" \u2014 1 meeting \u00b7 {tz}\n\n## `3A074B9A` Pricing plan approved \u2014 {M1}\n"
                   "- transcript at 00:15 \u2014 I will send the deck today.\n- summary \u2014 Action item: Send "
                   "the deck to everyone @Anna"},
                  {"two parts", R"({"query":"approved","in":["transcript","summary"]})",
                   "\"approved\" \u2014 1 meeting \u00b7 in summary/transcript \u00b7 {tz}\n\n## `3A074B9A` Pricing "
                   "plan approved \u2014 {M1}\n- summary \u2014 Approved\n- summary \u2014 Pricing plan approved"},
                  {"no part", R"({"query":"pricing","in":[]})", "No matches for \"pricing\" \u00b7 in  \u00b7 {tz}\n\n" + kOutside},
                  {"range excludes every match", R"({"query":"pricing","until":"2026-06-01"})",
                   "No matches for \"pricing\" \u00b7 added before 2026-06-01 23:59 \u00b7 {tz}\n\n" + kOutside},
                  {"happened range, listed by time added",
                   R"({"query":"pricing","since":"2026-06-01","until":"2026-06-30","date_field":"happened"})",
                   "\"pricing\" \u2014 1 meeting \u00b7 happened 2026-06-01 00:00 \u2013 2026-06-30 23:59 \u00b7 "
                   "{tz}\n\n" + kM2Section},
                  {"nothing found names no filter", R"({"query":"zebra","in":["title"],"since":"7d"})",
                   "No matches for \"zebra\" \u00b7 {tz}\n\nNothing in the library mentions that. Try fewer or more "
                   "common words \u2014 search matches literal text, not meaning. To browse by date instead, use "
                   "meetings_list."},
                  {"missing query", "{}", kMissing},
                  {"blank query", R"({"query":" \n\t","since":"7d"})", kMissing},
                  {"query of another type", R"({"query":42})", kMissing},
                  {"query checked before the range", R"({"query":"","since":"nonsense"})", kMissing},
              });
}

// A query's words are counted as the search splits them (any Unicode white space), and
// past 64 the call is refused before anything is searched: a 100,000-word query (about
// 700 KB) is answered at once instead of holding the server for half a minute.
TEST(MeetingsSearchTool, AQueryOfMoreThan64WordsIsRefused) {
  ToolFixture fixture("Asia/Shanghai");
  const MCPTool tool = MeetingsSearchTool::make(fixture.provider);
  const auto words = [](std::size_t count) {
    // The wide space checks splitting beyond ASCII, and the double space checks that a run of
    // blanks does not add an empty word to the count.
    const char* const separators[] = {" ", "\n", "\t", "　", "  "};
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      // Separators rotate by index: words 0 and 1 are joined by the newline, and the single space
      // first comes up at i = 5. With 64 words each separator is used many times.
      if (i > 0) text += separators[i % std::size(separators)];
      text += "pricing";
    }
    return text;
  };
  const auto arguments = [](const std::string& query) {
    // Serializing through JSONValue escapes the newlines and tabs, which may not stand raw inside
    // a JSON string.
    return "{\"query\":" + JSONValue(query).serialized() + "}";
  };
  const std::string at64 = fixture.call(tool, arguments(words(64)));
  // The heading shows the query flattened to one line, so the expected text has to pass through
  // oneLine as well. Only the start of the answer is printed on failure, to keep the output
  // readable.
  EXPECT_EQ(at64.rfind("\"" + oneLine(words(64)) + "\" \u2014 2 meetings \u00b7 ", 0), 0u) << at64.substr(0, 200);

  // 65 is the first count refused. The braces give both values the same type, which the list in
  // this loop needs.
  for (const std::size_t count : {std::size_t{65}, std::size_t{100'000}}) {
    EXPECT_EQ(fixture.call(tool, arguments(words(count))),
              "ERROR: Query too long (" + std::to_string(count) +
                  " words). Pass at most 64 words \u2014 two or three distinctive words work better than a sentence.")
        << count;
  }
}

TEST(MeetingsSearchTool, CutsLongSnippetsOnCharacterBoundaries) {
  // 159 letters and then a family emoji (one character of seven code points), then more.
  const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
  // "zebra " is 6 letters and spaces, plus 153 x makes 159, so the emoji is character 160 and the
  // last one that fits. Cutting by bytes or code points would break it apart.
  const std::string at160 = "zebra " + std::string(153, 'x') + family;
  struct Row {
    std::string text;
    std::string shown;
  };
  // Exactly 160 characters stay whole with no ellipsis; one more is dropped and replaced by it. In
  // the third row the line break and the tab each become one space, and the blanks at the end
  // disappear.
  const Row rows[] = {
      {at160, at160},
      {at160 + "y", at160 + "\u2026"},
      {"zebra\r\nline\ttab  ", "zebra line tab"},
  };
  for (const auto& row : rows) {
    SearchHit hit(SearchHit::Kind::summary, std::nullopt, row.text);
    EXPECT_EQ(MeetingsSearchTool::snippet(hit), "- summary \u2014 " + row.shown) << row.text;
  }
  // The time is in milliseconds: 3,723,000 ms is 3723 s, or 3600 + 2 * 60 + 3, shown as 1:02:03.
  // The hour appears only when there is one, as the 00:54 above shows.
  EXPECT_EQ(MeetingsSearchTool::snippet(SearchHit(SearchHit::Kind::transcript, 3'723'000, "a")),
            "- transcript at 1:02:03 \u2014 a");
  // A transcript hit without a time drops the "at" part instead of printing zero.
  EXPECT_EQ(MeetingsSearchTool::snippet(SearchHit(SearchHit::Kind::transcript, std::nullopt, "a")),
            "- transcript \u2014 a");
}

}  // namespace
}  // namespace vorn::test
