/*
 * Compares whole rendered exports with literal text, so a changed blank line or separator fails a
 * test. The fixture supplies one sample meeting with its summary, action items and transcript;
 * tests render it as it is or alter a copy to reach an edge. Transcript and summary are passed as
 * pointers, and null leaves that part out whatever the options ask for. Dates and labels depend on
 * the locale and time zone, which the fixture holds for the length of each of its tests.
 */
#include <gtest/gtest.h>

#include "Engines/Export/ExportRenderer.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/FixedUUID.hpp"

namespace vorn {
namespace {

using testing::uuid;

// Ends the last line with a newline too, so an empty entry stands for a blank line and the
// expected text never needs a trailing one.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The format field does not steer the renderer here: these options also go to plainText, and the
// function called decides the output.
const ExportOptions kAllOn{.format = ExportFormat::markdown, .includeSummary = true, .includeTranscript = true,
                           .includeTimestamps = true, .includeSpeakers = true};

// Renders in en_US and Shanghai time, with the untranslated English keys.
class ExportRendererTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the locale outlives the scope
  // object that is given it.
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};
  testing::ScopedTimeZone zone{"Asia/Shanghai"};

  // A sample meeting, its summary, one action item and a two-line transcript whose
  // second speaker is unknown.
  Meeting meeting() const {
    // The second title differs so that a renderer using it would be caught. The duration is 3725
    // seconds, shown as 1:02:05.
    Meeting m;
    m.id = uuid(1);
    m.title = "Plan review";
    m.summaryTitle = "Not this one";
    m.source = MeetingSource::imported;
    m.startedAt = Date::fromSecondsSince1970(1741051800);  // 2025-03-04 09:30 in Shanghai
    m.durationMs = 3'725'000;
    return m;
  }
  SummaryDoc doc() const {
    // The group has no title and so yields no line of its own. The headline repeats a takeaway and
    // both are still printed; the emphasis on "Friday" leaves no mark in either format.
    SummaryDoc d;
    d.headline = "Ship on Friday";
    d.overview = "Release check";
    d.takeaways = {SummaryBullet{.id = uuid(2), .text = "Ship on Friday", .emphases = {"Friday"}}};
    d.topics = {SummaryTopic{.id = uuid(3), .title = "Scope", .groups = {SummaryGroup{.id = uuid(4), .points = {
        SummaryPoint{.id = uuid(5), .label = "Risk", .text = "Tests are late"}}}}}};
    d.decisions = {SummaryBullet{.id = uuid(6), .text = "Freeze code", .emphases = {}}};
    return d;
  }
  std::vector<ActionItem> actions() const {
    return {ActionItem{.id = uuid(7), .text = "Write notes", .assignee = "Lin", .due = "Thu", .done = false}};
  }
  Transcript transcript() const {
    // Speaker 99 is not in the list, so the second line gets a time but no name. Its edited text
    // "Bye" must win over the raw "By".
    Transcript t;
    t.speakers = {Speaker{.id = uuid(8), .name = "Lin"}};
    Utterance hello;
    hello.id = uuid(9);
    hello.speakerID = uuid(8);
    hello.startMs = 5000;
    hello.rawText = "Hello";
    Utterance bye;
    bye.id = uuid(10);
    bye.speakerID = uuid(99);
    bye.startMs = 65000;
    bye.rawText = "By";
    bye.editedText = "Bye";
    t.utterances = {hello, bye};
    return t;
  }
};

TEST_F(ExportRendererTest, SampleMeetingAsMarkdown) {
  const Transcript t = transcript();
  const SummaryDoc d = doc();
  // Summary sections use "###" because they sit below the "## Summary" heading; summaryMarkdown,
  // which has no such heading, uses "##".
  EXPECT_EQ(ExportRenderer::markdown(meeting(), &t, &d, actions(), kAllOn),
            joined({"# Plan review", "", "2025-03-04 09:30 · Duration 1:02:05 · Imported", "", "## Summary", "",
                    "**Ship on Friday**", "", "> Release check", "", "- ✦ Ship on Friday", "", "### Scope",
                    "- **Risk**:Tests are late", "", "### Decisions", "1. Freeze code", "", "### Action Items",
                    "- [ ] Write notes @Lin · Thu", "", "## Transcript", "", "**Lin** `00:05`", "Hello", "", "`01:05`",
                    "Bye"}));
}

TEST_F(ExportRendererTest, SampleMeetingAsPlainText) {
  const Transcript t = transcript();
  const SummaryDoc d = doc();
  EXPECT_EQ(ExportRenderer::plainText(meeting(), &t, &d, actions(), kAllOn),
            joined({"Plan review", "2025-03-04 09:30 · Duration 1:02:05 · Imported", "", "[Summary]", "Ship on Friday",
                    "Release check", "  ✦ Ship on Friday", "Scope", "  - Risk:Tests are late", "Decisions",
                    "  1. Freeze code", "Action Items", "  - Write notes @Lin · Thu", "", "[Transcript]",
                    "[00:05] Lin:Hello", "[01:05] Bye"}));
}

TEST_F(ExportRendererTest, ExportFormatRawValuesAndNames) {
  EXPECT_EQ(allCases<ExportFormat>(), (std::vector<ExportFormat>{ExportFormat::markdown, ExportFormat::txt, ExportFormat::audio}));
  const std::tuple<ExportFormat, const char*, const char*> rows[] = {
      {ExportFormat::markdown, "markdown", "Markdown"},
      {ExportFormat::txt, "txt", "TXT"},
      {ExportFormat::audio, "audio", "Mixed audio (m4a)"},
  };
  for (const auto& [format, raw, name] : rows) {
    EXPECT_EQ(rawValue(format), raw);
    EXPECT_EQ(fromRawValue<ExportFormat>(raw), format) << raw;
    EXPECT_EQ(displayName(format), name) << raw;
  }
  // Parsing accepts neither display names nor other case, and does not trim, so "audio " gives no
  // format.
  for (const char* other : {"TXT", "Markdown", "md", "", "audio "}) EXPECT_EQ(fromRawValue<ExportFormat>(other), std::nullopt) << other;
}

TEST(ExportRendererTimestamp, Table) {
  // Milliseconds are cut off, not rounded: 3'599'999 stays 59:59. Hours appear only from 3'600'000
  // on and have no upper width; the last row also exceeds 32 bits.
  const std::pair<std::int64_t, const char*> rows[] = {
      {0, "00:00"},        {999, "00:00"},          {65'000, "01:05"},         {3'599'999, "59:59"},
      {3'600'000, "1:00:00"}, {36'061'000, "10:01:01"}, {360'000'000'000, "100000:00:00"},
  };
  for (const auto& [ms, expected] : rows) EXPECT_EQ(ExportRenderer::timestamp(ms), expected) << ms;
}

TEST_F(ExportRendererTest, MetaLineDurationIsNotPadded) {
  // The header leaves the leading unit unpadded, so 65'000 is 1:05 here but 01:05 as a transcript
  // timestamp.
  const std::pair<std::int64_t, const char*> rows[] = {
      {65'000, "1:05"}, {183'000, "3:03"}, {0, "0:00"}, {3'599'999, "59:59"}, {3'600'000, "1:00:00"}};
  for (const auto& [ms, expected] : rows) {
    Meeting m = meeting();
    m.durationMs = ms;
    const std::string text = ExportRenderer::markdown(m, nullptr, nullptr, {}, kAllOn);
    EXPECT_EQ(text, "# Plan review\n\n2025-03-04 09:30 · Duration " + std::string(expected) + " · Imported\n") << ms;
  }
}

TEST_F(ExportRendererTest, SummaryLeadAndSectionEdges) {
  SummaryDoc d;
  d.headline = "";
  // U+2028 counts as blank along with the ASCII characters, so no empty quote is written.
  d.overview = " \n\t\u2028";
  d.takeaways = {SummaryBullet{.id = uuid(1), .text = "Only this", .emphases = {}}};
  EXPECT_EQ(ExportRenderer::summaryBody(d, {}, "##"), "- ✦ Only this\n") << "blank overview is left out";

  d.overview = "  indented";
  d.takeaways.clear();
  EXPECT_EQ(ExportRenderer::summaryBody(d, {}, "##"), ">   indented\n") << "quoted with its blanks";

  d.overview = "";
  // An absent title or label prints nothing, but one that is present and empty still gets its
  // markup: "****" for the group and "- ****:" for the point. A topic without groups keeps its
  // heading.
  d.topics = {
      SummaryTopic{.id = uuid(2), .title = "Empty title group", .groups = {SummaryGroup{.id = uuid(3), .title = "", .points = {}}}},
      SummaryTopic{.id = uuid(4), .title = "No groups", .groups = {}},
      SummaryTopic{.id = uuid(5), .title = "Titled", .groups = {SummaryGroup{.id = uuid(6), .title = "Sub", .points = {
          SummaryPoint{.id = uuid(7), .text = "plain"}, SummaryPoint{.id = uuid(8), .label = "", .text = "empty label"}}}}},
  };
  d.decisions = {SummaryBullet{.id = uuid(9), .text = "a", .emphases = {}}, SummaryBullet{.id = uuid(10), .text = "b", .emphases = {}}};
  d.openQuestions = {SummaryBullet{.id = uuid(11), .text = "why?", .emphases = {}}};
  d.glossary = {GlossaryTerm{.id = uuid(12), .term = "ASR", .definition = "speech recognition"}};
  // The empty due text follows the same rule and leaves " · " at the end of its line, while the
  // first item, with no due set, has no separator.
  const std::vector<ActionItem> items = {
      ActionItem{.id = uuid(13), .text = "done one", .done = true},
      ActionItem{.id = uuid(14), .text = "open one", .due = "", .done = false},
  };
  EXPECT_EQ(ExportRenderer::summaryBody(d, items, "###"),
            joined({"### Empty title group", "****", "", "### No groups", "", "### Titled", "**Sub**", "- plain",
                    "- ****:empty label", "", "### Decisions", "1. a", "2. b", "", "### Action Items", "- [x] done one",
                    "- [ ] open one · ", "", "### Open Questions", "- why?", "", "### Glossary",
                    "- **ASR**:speech recognition"}));
}

TEST_F(ExportRendererTest, EmptySummaryShowsItsHeadingOnly) {
  // An empty document is not the same as none: its pointer is not null, so the heading is written
  // with nothing below it.
  const SummaryDoc empty;
  const ExportOptions summaryOnly{.format = ExportFormat::txt, .includeSummary = true, .includeTranscript = false,
                                  .includeTimestamps = true, .includeSpeakers = true};
  EXPECT_EQ(ExportRenderer::markdown(meeting(), nullptr, &empty, {}, summaryOnly),
            "# Plan review\n\n2025-03-04 09:30 · Duration 1:02:05 · Imported\n\n## Summary\n");
  // Without a document nothing of the summary shows, action items included.
  EXPECT_EQ(ExportRenderer::markdown(meeting(), nullptr, nullptr, actions(), summaryOnly),
            "# Plan review\n\n2025-03-04 09:30 · Duration 1:02:05 · Imported\n");
  EXPECT_EQ(ExportRenderer::summaryBody(empty, {}, "##"), "\n");
  EXPECT_EQ(ExportRenderer::summaryMarkdown("T", empty, {}), "# T\n");
}

TEST_F(ExportRendererTest, TranscriptPrefixesAndHiddenLines) {
  Transcript t = transcript();
  t.utterances[0].rawText = "Hello\nagain";
  Utterance echo = t.utterances[0];
  // The echo and the deleted line are copies of the first utterance, so only these marks can hide
  // them. A default Date is enough to count as deleted: being set matters, not the value. Both go
  // between the visible lines, where a stray separator would show.
  echo.echoOf = uuid(9);
  echo.rawText = "echo";
  Utterance deleted = t.utterances[0];
  deleted.deletedAt = Date{};
  deleted.rawText = "deleted";
  t.utterances.insert(t.utterances.begin() + 1, {echo, deleted});

  struct Row {
    const char* name;
    bool timestamps, speakers;
    std::string markdownTail, plainTail;
  };
  // "Bye" has no known speaker, so with speakers only it gets no prefix at all. A prefix goes
  // before the first line of an utterance; "again" is neither prefixed nor indented.
  const Row rows[] = {
      {"both", true, true, "**Lin** `00:05`\nHello\nagain\n\n`01:05`\nBye\n", "[00:05] Lin:Hello\nagain\n[01:05] Bye\n"},
      {"speakers only", false, true, "**Lin**\nHello\nagain\n\nBye\n", "Lin:Hello\nagain\nBye\n"},
      {"timestamps only", true, false, "`00:05`\nHello\nagain\n\n`01:05`\nBye\n", "[00:05] Hello\nagain\n[01:05] Bye\n"},
      {"neither", false, false, "Hello\nagain\n\nBye\n", "Hello\nagain\nBye\n"},
  };
  for (const auto& row : rows) {
    const ExportOptions options{.format = ExportFormat::markdown, .includeSummary = false, .includeTranscript = true,
                                .includeTimestamps = row.timestamps, .includeSpeakers = row.speakers};
    EXPECT_EQ(ExportRenderer::markdown(meeting(), &t, nullptr, {}, options),
              "# Plan review\n\n2025-03-04 09:30 · Duration 1:02:05 · Imported\n\n## Transcript\n\n" + row.markdownTail)
        << row.name;
    EXPECT_EQ(ExportRenderer::plainText(meeting(), &t, nullptr, {}, options),
              "Plan review\n2025-03-04 09:30 · Duration 1:02:05 · Imported\n\n[Transcript]\n" + row.plainTail)
        << row.name;
  }

  // With every utterance hidden, the heading still appears, because the transcript itself is not
  // null.
  t.utterances = {echo, deleted};
  EXPECT_EQ(ExportRenderer::markdown(meeting(), &t, nullptr, {}, kAllOn),
            "# Plan review\n\n2025-03-04 09:30 · Duration 1:02:05 · Imported\n\n## Transcript\n");
}

TEST_F(ExportRendererTest, PlainTextSummaryEdges) {
  SummaryDoc d = doc();
  // Plain text keeps an empty line for an empty overview, where Markdown drops it.
  d.overview = "";
  d.topics = {SummaryTopic{.id = uuid(1), .title = "T", .groups = {SummaryGroup{.id = uuid(2), .title = "G", .points = {
      SummaryPoint{.id = uuid(3), .text = "p"}}}}}};
  d.openQuestions = {SummaryBullet{.id = uuid(4), .text = "q", .emphases = {}}};
  d.glossary = {GlossaryTerm{.id = uuid(5), .term = "never", .definition = "shown"}};
  std::vector<ActionItem> items = actions();
  items.push_back(ActionItem{.id = uuid(6), .text = "Done thing", .done = true});
  // The transcript is asked for as well, but null is passed for it, so no "[Transcript]" part
  // follows.
  const ExportOptions summaryOnly{.format = ExportFormat::txt, .includeSummary = true, .includeTranscript = true,
                                  .includeTimestamps = true, .includeSpeakers = true};
  // The glossary is left out of plain text, and a finished action item looks like an open one.
  EXPECT_EQ(ExportRenderer::plainText(meeting(), nullptr, &d, items, summaryOnly),
            joined({"Plan review", "2025-03-04 09:30 · Duration 1:02:05 · Imported", "", "[Summary]", "Ship on Friday", "",
                    "  ✦ Ship on Friday", "T", "  G", "  - p", "Decisions", "  1. Freeze code", "Action Items",
                    "  - Write notes @Lin · Thu", "  - Done thing", "Open Questions", "  - q"}));
}

TEST_F(ExportRendererTest, SummaryMarkdownAndGroupMessage) {
  EXPECT_EQ(ExportRenderer::summaryMarkdown("Plan review", doc(), actions()),
            joined({"# Plan review", "", "**Ship on Friday**", "", "> Release check", "", "- ✦ Ship on Friday", "",
                    "## Scope", "- **Risk**:Tests are late", "", "## Decisions", "1. Freeze code", "", "## Action Items",
                    "- [ ] Write notes @Lin · Thu"}));

  SummaryDoc d = doc();
  d.headline = "";
  for (int i = 0; i < 4; ++i) d.takeaways.push_back(SummaryBullet{.id = uuid(20 + i), .text = "t" + std::to_string(i), .emphases = {}});
  for (int i = 0; i < 3; ++i) d.openQuestions.push_back(SummaryBullet{.id = uuid(30 + i), .text = "q" + std::to_string(i), .emphases = {}});
  std::vector<ActionItem> items = actions();
  items.push_back(ActionItem{.id = uuid(40), .text = "Done thing", .done = true});
  // "Decided" is filled from the takeaways, so "Freeze code" from the decisions is absent. Lists
  // are cut short: three of five takeaways and two of three questions appear. An item without an
  // assignee reads "Unassigned", and without a due text it gets no brackets.
  EXPECT_EQ(ExportRenderer::groupMessage("Plan review", d, items),
            joined({"Plan review", "", "Decided：", "· Ship on Friday", "· t0", "· t1", "", "Action Items：",
                    "· Write notes — Lin（Thu）", "· Done thing — Unassigned", "", "Unresolved：", "· q0", "· q1"}));
  // Sections without entries lose their headings too, which leaves the title line alone, even when
  // it is empty.
  EXPECT_EQ(ExportRenderer::groupMessage("Title", SummaryDoc{}, {}), "Title\n");
  EXPECT_EQ(ExportRenderer::groupMessage("", SummaryDoc{}, {}), "\n");
}

}  // namespace
}  // namespace vorn
