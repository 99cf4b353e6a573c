// Summary documents, boards and action items: replacement, ticks carried by text, their
// search rows, and staleness against the active transcript generation.

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using fixture::addMeeting;
using fixture::count;

// Saves summaries into a fresh in-memory database for each test and reads them back through the
// loaders, the meeting list, raw SQL counts and the search rows. Small builders make the inputs,
// and two readers reduce the stored state to plain values, so one assertion covers content and
// order together. Each document built here holds the same decision under a fixed id, so two built
// from equal arguments compare equal. One test writes artifact rows directly, to store bodies that
// do not decode.
SummaryDoc doc(std::string headline, std::string overview) {
  SummaryDoc d;
  d.headline = std::move(headline);
  d.overview = std::move(overview);
  d.decisions.push_back(
      SummaryBullet{*UUID::parse("00000000-0000-4000-8000-0000000000D1"), "Ship on Friday", {}, std::nullopt});
  return d;
}

// Each call draws a new random id, so an item in a second save shares nothing but its text with
// the one it replaces. A tick that survives must have come through the text.
ActionItem item(std::string text, bool done = false) {
  return ActionItem{UUID::random(), std::move(text), std::nullopt, std::nullopt, std::nullopt, done, std::nullopt};
}

// A board of one hero block whose only visible text is `text`.
SummaryBoard board(const std::string& text) {
  // The text is pasted into the JSON unescaped, so it must hold no quote or backslash. The block
  // id is fixed, which lets two boards of the same text compare equal.
  return SummaryBoard::decodeJSON(R"({"blocks":[{"type":"hero","id":"00000000-0000-4000-8000-000000000001",)"
                                  R"("headline":")" + text + R"(","overview":"","emphasis":[]}]})");
}

// Keeps the rows whose first field is summary and returns their second field. The prefix is 8
// characters long, so in "summary|Plan|..." the next bar is at 12 and substr takes 12 - 8 = 4
// characters. A bar inside a text would cut it short.
std::vector<std::string> summaryRows(const AppDatabase& db, const UUID& m) {
  std::vector<std::string> rows;
  for (const auto& row : db.writer->read([&](Connection& c) { return fixture::searchRows(c, m); }))
    if (row.rfind("summary|", 0) == 0) rows.push_back(row.substr(8, row.find('|', 8) - 8));
  return rows;
}

std::vector<std::pair<std::string, bool>> ticks(const AppDatabase& db, const UUID& m) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& i : db.loadActionItems(m)) out.emplace_back(i.text, i.done);
  return out;
}

TEST(Summaries, TicksSurviveANewSummaryByExactText) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  std::vector<ActionItem> first{item("T1"), item("T2"), item("Lower case")};
  db.saveDoc(doc("H", "O"), first, m, std::nullopt);
  db.setActionItemDone(first[0].id, true);
  db.setActionItemDone(first[2].id, true);
  db.setActionItemDone(UUID::random(), true);  // no such item: nothing happens

  // T1 stays ticked although it moved to second place. "T1!" and "lower case" miss the ticked
  // texts by one character and by case, so they start unticked, while New keeps the tick it
  // arrives with.
  db.saveDoc(doc("H", "O"), {item("T2"), item("T1"), item("T1!"), item("lower case"), item("New", true)}, m,
             std::nullopt);
  EXPECT_EQ(ticks(db, m), (std::vector<std::pair<std::string, bool>>{
                              {"T2", false}, {"T1", true}, {"T1!", false}, {"lower case", false}, {"New", true}}));
}

TEST(Summaries, TicksCompareUnderCanonicalEquivalence) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  // The bytes C3 A9 are a single é; the second save spells it as a plain e followed by the
  // combining accent CC 81. A byte comparison would drop the tick.
  ActionItem precomposed = item("Caf\xC3\xA9 order", true);
  db.saveDoc(doc("H", "O"), {precomposed}, m, std::nullopt);
  db.saveDoc(doc("H", "O"), {item("Cafe\xCC\x81 order")}, m, std::nullopt);
  EXPECT_TRUE(db.loadActionItems(m).at(0).done);
}

TEST(Summaries, ItemsRoundTripInOrder) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  ActionItem full{UUID::random(), "Send deck", "Li", "Friday", UUID::random(), false, EvidenceRef{1000, 2000}};
  ActionItem bare = item("Book room");
  db.saveDoc(doc("H", "O"), {full, bare}, m, "G1");
  EXPECT_EQ(db.loadActionItems(m), (std::vector<ActionItem>{full, bare}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM action_items WHERE source_generation_id = 'G1'"), 2);

  // An empty list removes both items and their search rows; the three rows left come from the
  // document itself.
  db.saveDoc(doc("H", "O"), {}, m, std::nullopt);
  EXPECT_TRUE(db.loadActionItems(m).empty());
  EXPECT_EQ(summaryRows(db, m), (std::vector<std::string>{"H", "O", "Ship on Friday"}));
}

TEST(Summaries, SavingADocumentDropsTheBoardAndSavingABoardKeepsTheDocument) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  db.saveDoc(doc("Plan", "We planned."), {item("Send deck")}, m, std::nullopt);
  db.saveBoard(board("First board"), m, std::nullopt);
  db.saveBoard(board("Second board"), m, std::nullopt);
  EXPECT_EQ(db.loadBoard(m), board("Second board"));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM artifacts WHERE kind = 'board'"), 1);
  EXPECT_EQ(summaryRows(db, m),
            (std::vector<std::string>{"Plan", "We planned.", "Ship on Friday", "Action item: Send deck", "Second board"}));
  EXPECT_EQ(db.loadDoc(m), doc("Plan", "We planned."));

  SummaryDoc replacement = doc("", "Shorter.");
  db.saveDoc(replacement, {}, m, std::nullopt);
  EXPECT_FALSE(db.loadBoard(m).has_value());
  EXPECT_EQ(db.loadDoc(m), replacement);
  EXPECT_EQ(summaryRows(db, m), (std::vector<std::string>{"Shorter.", "Ship on Friday"}));
  Meeting stored = db.fetchAllMeetings().at(0);
  EXPECT_EQ(stored.summaryTitle, "");  // the empty headline is stored, not NULL
  EXPECT_EQ(stored.summaryPreview, "Shorter.");

  db.saveBoard(board("Back"), m, std::nullopt);
  EXPECT_EQ(db.loadBoard(m), board("Back"));
  EXPECT_EQ(summaryRows(db, m).back(), "Back");
}

TEST(Summaries, UndecodableBodiesReadAsAbsent) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  db.writer->write([&](Connection& c) {
    // {} parses as JSON but is not a document, while the other body does not parse at all. Both
    // loaders answer with no value instead of throwing.
    c.insert(fixture::artifact(m, ArtifactRecord::Kind::doc, "{}"));
    c.insert(fixture::artifact(m, ArtifactRecord::Kind::board, "not json"));
  });
  EXPECT_FALSE(db.loadDoc(m).has_value());
  EXPECT_FALSE(db.loadBoard(m).has_value());
  EXPECT_FALSE(db.isSummaryStale(m));  // answered from the row: no source, no generation
}

TEST(Summaries, FailedSaveKeepsThePreviousSummary) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  ActionItem kept = item("Kept");
  db.saveDoc(doc("Old", "Old."), {kept}, m, std::nullopt);
  // Listing one item twice repeats its id, which makes the save throw; the call after it fails on
  // a meeting that does not exist. Neither may leave a new document, item or title behind.
  ActionItem twin = item("Twin");
  EXPECT_THROW(db.saveDoc(doc("New", "New."), {twin, twin}, m, std::nullopt), DatabaseError);
  EXPECT_THROW(db.saveDoc(doc("New", "New."), {}, UUID::random(), std::nullopt), DatabaseError);
  EXPECT_EQ(db.loadDoc(m), doc("Old", "Old."));
  EXPECT_EQ(db.loadActionItems(m), std::vector<ActionItem>{kept});
  EXPECT_EQ(db.fetchAllMeetings().at(0).summaryTitle, "Old");
}

TEST(Summaries, StalenessFollowsTheActiveGeneration) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = fixture::speaker("Li");
  Transcript t{{s}, {fixture::line(s, 0, 1000, "hi")}};

  EXPECT_FALSE(db.isSummaryStale(m)) << "no document";
  db.saveDoc(doc("H", "O"), {}, m, std::nullopt);
  EXPECT_FALSE(db.isSummaryStale(m)) << "no source, no generation";
  db.saveTranscript(t, m);
  EXPECT_TRUE(db.isSummaryStale(m)) << "no source, a generation";

  auto a = db.activeGenerationID(m);
  ASSERT_TRUE(a.has_value());
  db.saveDoc(doc("H", "O"), {}, m, a);
  EXPECT_FALSE(db.isSummaryStale(m)) << "made from the active generation";
  db.saveBoard(board("b"), m, "something else");
  EXPECT_FALSE(db.isSummaryStale(m)) << "the board plays no part";
  // The transcript is unchanged, yet saving it again makes a new active generation: staleness
  // follows the generation, not the content.
  db.saveTranscript(t, m);
  EXPECT_TRUE(db.isSummaryStale(m)) << "a newer generation";

  UUID untranscribed = addMeeting(db, "Other", 2'000'000);
  db.saveDoc(doc("H", "O"), {}, untranscribed, "G");
  EXPECT_TRUE(db.isSummaryStale(untranscribed)) << "a source, no generation";
  EXPECT_FALSE(db.activeGenerationID(untranscribed).has_value());
}

}  // namespace
}  // namespace vorn
