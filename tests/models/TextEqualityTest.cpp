// Equality of the value types under Unicode canonical equivalence: a text written with a
// precomposed "é" and the same text with "e" and a combining accent make equal values,
// in every text field of every type; a different text never does. The fields that name
// files, and the meeting state, compare byte for byte.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Models/Board/SummaryBoard.hpp"
#include "Models/Meeting.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"
#include "Models/Voiceprint.hpp"
#include "support/FixedUUID.hpp"

namespace vorn {
namespace {

using testing::uuid;

// The literal is split before the last "e" because a hex escape takes in every hex digit that
// follows: "\xA9e" would be read as one escape and not as a byte and a letter.
const std::string kComposed = "Ren\xC3\xA9" "e";    // "Renée" with U+00E9
// This spelling takes 7 bytes where the composed one takes 6, so a plain byte comparison can't
// find the two equal.
const std::string kDecomposed = "Rene\xCC\x81" "e";  // "Renée" with e + U+0301
// Same letters without the accent. A comparison that strips accents instead of normalizing would
// wrongly match it.
const std::string kOther = "Renee";

// One line of the table: a field name and a way to compare two values that differ at most in the
// text put into that field. The value's type is hidden inside the function, so that rows for
// unrelated types fit in one vector.
struct Row {
  // Shown in the failure trace, as it is the only thing that tells which row went wrong.
  const char* field;
  std::function<bool(const std::string&, const std::string&)> equal;  // value(a) == value(b)
  // True when the two spellings of the accent must compare equal, false when the field must
  // compare byte for byte. The other expectations are the same for both kinds.
  bool canonical = true;
};

// A row whose value puts the text into one field of an otherwise fixed value.
template <class Make>
Row row(const char* field, Make make, bool canonical = true) {
  // The maker is captured by value because the row outlives this call. It runs once for each text,
  // so both values are built from scratch and anything else it sets, ids above all, must come out
  // the same each time.
  return {field, [make](const std::string& a, const std::string& b) { return make(a) == make(b); }, canonical};
}

// The builders from here to boardPoint use fixed ids. With random ids two calls would never be
// equal, and every row expecting equality would fail for a reason unrelated to text.
Meeting meeting() { return Meeting{.id = uuid(1), .title = "Weekly"}; }
SummaryDoc doc() { return SummaryDoc{.headline = "H", .overview = "O"}; }
ActionItem item() { return ActionItem{.id = uuid(2), .text = "Send the deck"}; }
Voiceprint voiceprint() { return Voiceprint{.id = uuid(3), .name = "Li"}; }
Voiceprint::Sample sample() { return Voiceprint::Sample{.id = uuid(4), .clip = "a.wav"}; }
// Takes the text by value and moves it in, so a caller can pass a literal as well as a row's text.
// Emphases and the last member stay empty until a row sets them.
BoardText boardText(std::string text) { return BoardText{uuid(5), std::move(text), {}, std::nullopt}; }
BoardPoint boardPoint() { return BoardPoint{uuid(6), std::nullopt, "point", {}, std::nullopt}; }
// Wraps a block in a board of one block, so that the comparison runs through SummaryBoard and
// BoardBlock before it reaches the block's own fields.
SummaryBoard board(BoardBlock block) { return SummaryBoard{{std::move(block)}}; }

// Builds the table of fields under test. It is written out by hand, so a text field added to a
// model type is covered only once it gets a row here.
std::vector<Row> rows() {
  using T = const std::string&;
  // Rows that return a small type directly test that type's own equality. Rows that put it inside
  // a parent, such as SummaryDoc.takeaways or SummaryTopic.groups, test that the parent's equality
  // uses it and doesn't fall back to comparing bytes. A final false marks the byte-for-byte
  // fields: the session path, the clip names and the texts carried by the meeting state.
  return {
      // Meeting
      row("Meeting.title", [](T t) { auto m = meeting(); m.title = t; return m; }),
      row("Meeting.summaryPreview", [](T t) { auto m = meeting(); m.summaryPreview = t; return m; }),
      row("Meeting.summaryTitle", [](T t) { auto m = meeting(); m.summaryTitle = t; return m; }),
      row("Meeting.sessionPath", [](T t) { auto m = meeting(); m.sessionPath = "/s/" + t; return m; }, false),
      row("Meeting.state failed", [](T t) { auto m = meeting(); m.state = MeetingState::failed{t}; return m; }, false),
      row("Meeting.state stage",
          [](T t) { auto m = meeting(); m.state = MeetingState::processing{0.5, t}; return m; }, false),
      // Summary document
      row("SummaryDoc.headline", [](T t) { auto d = doc(); d.headline = t; return d; }),
      row("SummaryDoc.overview", [](T t) { auto d = doc(); d.overview = t; return d; }),
      row("SummaryBullet.text", [](T t) { return SummaryBullet{uuid(7), t, {}, std::nullopt}; }),
      row("SummaryBullet.emphases", [](T t) { return SummaryBullet{uuid(7), "x", {"a", t}, std::nullopt}; }),
      row("SummaryDoc.takeaways", [](T t) { auto d = doc(); d.takeaways = {{uuid(7), t, {}, {}}}; return d; }),
      row("SummaryPoint.label", [](T t) { return SummaryPoint{uuid(8), t, "x", std::nullopt}; }),
      row("SummaryPoint.text", [](T t) { return SummaryPoint{uuid(8), std::nullopt, t, std::nullopt}; }),
      row("SummaryGroup.title", [](T t) { return SummaryGroup{uuid(9), t, {}}; }),
      row("SummaryTopic.title", [](T t) { return SummaryTopic{uuid(10), t, std::nullopt, {}}; }),
      row("SummaryTopic.groups",
          [](T t) { return SummaryTopic{uuid(10), "x", std::nullopt, {{uuid(9), std::nullopt, {{uuid(8), {}, t, {}}}}}}; }),
      row("GlossaryTerm.term", [](T t) { return GlossaryTerm{uuid(11), t, "d"}; }),
      row("GlossaryTerm.definition", [](T t) { return GlossaryTerm{uuid(11), "x", t}; }),
      row("ActionItem.text", [](T t) { auto i = item(); i.text = t; return i; }),
      row("ActionItem.assignee", [](T t) { auto i = item(); i.assignee = t; return i; }),
      row("ActionItem.due", [](T t) { auto i = item(); i.due = t; return i; }),
      row("SummaryDocResult", [](T t) { auto i = item(); i.text = t; return SummaryDocResult{doc(), {i}}; }),
      // Voiceprints
      row("Voiceprint.name", [](T t) { auto v = voiceprint(); v.name = t; return v; }),
      row("Voiceprint.sampleClips", [](T t) { auto v = voiceprint(); v.sampleClips = {t + ".wav"}; return v; }, false),
      row("Sample.label", [](T t) { auto s = sample(); s.label = t; return s; }),
      row("Sample.clip", [](T t) { auto s = sample(); s.clip = t + ".wav"; return s; }, false),
      row("Voiceprint.samples", [](T t) { auto v = voiceprint(); auto s = sample(); s.label = t; v.samples = {{s}}; return v; }),
      // Board items
      row("BoardMetric.value", [](T t) { return BoardMetric{t, "l"}; }),
      row("BoardMetric.label", [](T t) { return BoardMetric{"v", t}; }),
      row("BoardMetric.unit", [](T t) { return BoardMetric{"v", "l", t}; }),
      row("BoardMetric.delta", [](T t) { return BoardMetric{"v", "l", std::nullopt, t}; }),
      row("BoardComparison.label", [](T t) { return BoardComparison{t, "a", "b"}; }),
      row("BoardComparison.from", [](T t) { return BoardComparison{"l", t, "b"}; }),
      row("BoardComparison.to", [](T t) { return BoardComparison{"l", "a", t}; }),
      row("BoardComparison.unit", [](T t) { return BoardComparison{"l", "a", "b", t}; }),
      row("BoardComparison.delta", [](T t) { return BoardComparison{"l", "a", "b", std::nullopt, t}; }),
      row("BoardHighlight.value", [](T t) { return BoardHighlight{t, "l"}; }),
      row("BoardHighlight.label", [](T t) { return BoardHighlight{"v", t}; }),
      row("BoardCell.text", [](T t) { return BoardCell{t}; }),
      row("BoardText.text", [](T t) { return boardText(t); }),
      row("BoardText.emphases", [](T t) { auto b = boardText("x"); b.emphases = {t}; return b; }),
      row("BoardPoint.label", [](T t) { auto p = boardPoint(); p.label = t; return p; }),
      row("BoardPoint.text", [](T t) { auto p = boardPoint(); p.text = t; return p; }),
      row("BoardPoint.emphases", [](T t) { auto p = boardPoint(); p.emphases = {t}; return p; }),
      // Board blocks, each inside a board
      row("HeroBlock.headline", [](T t) { return board(HeroBlock{uuid(12), t, "o"}); }),
      row("HeroBlock.overview", [](T t) { return board(HeroBlock{uuid(12), "h", t}); }),
      row("HeroBlock.emphasis", [](T t) { return board(HeroBlock{uuid(12), "h", "o", {t}}); }),
      row("HeroBlock.metrics", [](T t) { return board(HeroBlock{uuid(12), "h", "o", {}, {{BoardMetric{t, "l"}}}}); }),
      row("InsightsBlock.takeaways", [](T t) { return board(InsightsBlock{uuid(13), {{boardText(t)}}}); }),
      row("InsightsBlock.comparisons",
          [](T t) { return board(InsightsBlock{uuid(13), std::nullopt, {{BoardComparison{t, "a", "b"}}}}); }),
      row("BoardTopic.title", [](T t) { return board(TopicsBlock{uuid(14), {BoardTopic{uuid(15), t}}}); }),
      row("BoardTopic.badge",
          [](T t) { return board(TopicsBlock{uuid(14), {BoardTopic{uuid(15), "x", {}, {}, {}, t}}}); }),
      row("BoardTopic.points", [](T t) {
        // Starts from the fixed point and changes only its text, so the optional label stays
        // absent on both sides.
        auto p = boardPoint();
        p.text = t;
        // The text sits four levels down: board, block, topic, point. One level that compared
        // bytes would make the two spellings unequal.
        return board(TopicsBlock{uuid(14), {BoardTopic{uuid(15), "x", {p}}}});
      }),
      row("BoardTopic.metric",
          [](T t) { return board(TopicsBlock{uuid(14), {BoardTopic{uuid(15), "x", {}, {}, {}, {}, BoardHighlight{t, "l"}}}}); }),
      row("BoardMilestone.date", [](T t) { return BoardMilestone{uuid(16), t, "title"}; }),
      row("BoardMilestone.title", [](T t) { return BoardMilestone{uuid(16), "d", t}; }),
      row("BoardMilestone.stateLabel",
          [](T t) { return BoardMilestone{uuid(16), "d", "x", TimelineState::past, t}; }),
      row("BoardMilestone.owner",
          [](T t) { return BoardMilestone{uuid(16), "d", "x", TimelineState::past, std::nullopt, t}; }),
      row("TimelineBlock", [](T t) { return board(TimelineBlock{uuid(17), {BoardMilestone{uuid(16), "d", t}}}); }),
      row("BoardAction.text", [](T t) { return BoardAction{uuid(18), t}; }),
      row("BoardAction.assignee", [](T t) { return BoardAction{uuid(18), "x", t}; }),
      row("BoardAction.due", [](T t) { return BoardAction{uuid(18), "x", std::nullopt, t}; }),
      row("FollowupsBlock", [](T t) {
        // The same text goes into all three lists at once, so the two spellings come out equal
        // only if each list compares its texts canonically.
        return board(FollowupsBlock{uuid(19), {{boardText(t)}}, {{BoardAction{uuid(18), t}}}, {{boardText(t)}}});
      }),
      row("BoardStance.text", [](T t) { return BoardStance{uuid(20), t}; }),
      row("BoardStance.who", [](T t) { return BoardStance{uuid(20), "x", t}; }),
      row("BoardFocus.focus", [](T t) { return BoardFocus{uuid(21), t}; }),
      row("BoardFocus.resolution", [](T t) { return BoardFocus{uuid(21), "x", {}, t}; }),
      row("BoardFocus.stances", [](T t) { return BoardFocus{uuid(21), "x", {BoardStance{uuid(20), t}}}; }),
      row("PerspectivesBlock", [](T t) { return board(PerspectivesBlock{uuid(22), {BoardFocus{uuid(21), t}}}); }),
      row("BoardOption.name", [](T t) { return BoardOption{uuid(23), t}; }),
      row("BoardOption.cells", [](T t) { return BoardOption{uuid(23), "x", {BoardCell{t}}}; }),
      row("OptionsBlock.title", [](T t) { return board(OptionsBlock{uuid(24), t}); }),
      row("OptionsBlock.dims", [](T t) { return board(OptionsBlock{uuid(24), std::nullopt, {"cost", t}}); }),
      row("OptionsBlock.options",
          [](T t) { return board(OptionsBlock{uuid(24), std::nullopt, {}, {BoardOption{uuid(23), t}}}); }),
      // Transcripts compared this way before the other types; kept in the table as the reference.
      row("Speaker.name", [](T t) { return Speaker{.id = uuid(25), .name = t}; }),
      row("Utterance.rawText", [](T t) { return Utterance{.id = uuid(26), .rawText = t}; }),
  };
}

// Runs four comparisons on each row. For Meeting.title the two spellings must be equal in both
// directions; for Meeting.sessionPath they must be unequal in both. In either case a text equals
// itself and differs from "Renee".
TEST(TextEquality, CanonicallyEquivalentTextsMakeEqualValues) {
  // Guards the table: if an edit made both constants the same bytes, the canonical rows would pass
  // without proving anything. ASSERT stops the test here in that case.
  ASSERT_NE(kComposed, kDecomposed);
  for (const Row& r : rows()) {
    // Adds the field name to each failure in this pass of the loop, since the expectations
    // themselves show only true or false.
    SCOPED_TRACE(r.field);
    // Holds for byte-compared fields too, and also shows that the maker gives the same value
    // twice.
    EXPECT_TRUE(r.equal(kComposed, kComposed));
    // The flag is the expected result, not a filter: a row marked false fails if its field starts
    // to accept the other spelling.
    EXPECT_EQ(r.equal(kComposed, kDecomposed), r.canonical);
    // Repeated with the sides swapped, because an equality that normalized only one operand could
    // pass in one direction.
    EXPECT_EQ(r.equal(kDecomposed, kComposed), r.canonical);
    // Keeps an equality that ignores the field from passing, as such a one would satisfy the
    // canonical checks above.
    EXPECT_FALSE(r.equal(kComposed, kOther));
  }
}

// Normalizing a missing text as if it were empty would merge two states that the models keep
// apart, so optionals have to be compared for presence first.
TEST(TextEquality, AbsentAndEmptyStayDifferent) {
  Meeting absent = meeting(), empty = meeting();
  empty.summaryTitle = "";
  EXPECT_NE(absent, empty);
  // The third value is the unit: left out in the first metric, present but empty in the second.
  BoardMetric noUnit{"v", "l"}, emptyUnit{"v", "l", ""};
  EXPECT_NE(noUnit, emptyUnit);
  // A list holding one empty text has a length of one, so it must differ from the block whose dims
  // were left at their default.
  OptionsBlock noDims{uuid(24)}, oneDim{uuid(24), std::nullopt, {""}};
  EXPECT_NE(noDims, oneDim);
}

}  // namespace
}  // namespace vorn
