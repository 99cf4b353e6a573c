// Search rows (their format, the rebuild) and the full-text search over them.

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/VornSearch.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/SearchHitTiming.hpp"
#include "Database/SearchIndexRows.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "LibraryFixture.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

using fixture::Line;
using fixture::searchRows;
using fixture::wordsOf;

// Holds the edge cases of the text extraction: an empty overview, a point with a label, with an
// empty label and with none, a group without title or points, and questions that are blank or
// empty. The ids are random, so tests can compare the texts but not the ids.
SummaryDoc sampleDoc() {
  SummaryDoc doc;
  doc.headline = "Launch plan";
  doc.overview = "";
  doc.takeaways = {SummaryBullet{UUID::random(), "Ship in May", {}, std::nullopt}};
  doc.topics = {SummaryTopic{UUID::random(),
                             "Pricing",
                             std::nullopt,
                             {SummaryGroup{UUID::random(),
                                           "Tiers",
                                           {SummaryPoint{UUID::random(), "Pro", "20 dollars", std::nullopt},
                                            SummaryPoint{UUID::random(), "", "free tier", std::nullopt},
                                            SummaryPoint{UUID::random(), std::nullopt, "no discount", std::nullopt}}},
                              SummaryGroup{UUID::random(), std::nullopt, {}}}}};
  doc.decisions = {SummaryBullet{UUID::random(), "Go", {}, std::nullopt}};
  doc.openQuestions = {SummaryBullet{UUID::random(), " ", {}, std::nullopt},
                       SummaryBullet{UUID::random(), "", {}, std::nullopt}};
  doc.glossary = {GlossaryTerm{UUID::random(), "FTS", "full-text search"}};
  return doc;
}

TEST(SearchIndexRows, DocumentTextsInIndexOrder) {
  // Empty texts are dropped but not trimmed: the overview and the "" question vanish while " "
  // stays. A label that is present is joined with a colon even when empty, giving ":free tier"; a
  // missing label leaves the bare text.
  EXPECT_EQ(SearchIndexRows::docSearchTexts(sampleDoc()),
            (std::vector<std::string>{"Launch plan", "Ship in May", "Pricing", "Tiers", "Pro:20 dollars",
                                      ":free tier", "no discount", "Go", " ", "FTS:full-text search"}));
}

// Stores one example of each source and each exclusion, rebuilds, and compares the rows as
// "kind|text|ref|time", with "-" where there is no time.
TEST(SearchIndexRows, RebuildWritesEveryKindFromWhatIsStored) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("Kick-off", 1'000);
  db.insertMeeting(m);
  HeroBlock hero{UUID::random(), "Board headline", "", {}, std::nullopt};
  std::string doc, board, revised, plain, emptied, echo, deleted, item;
  db.writer->write([&](Connection& c) {
    // An archived generation is never indexed.
    fixture::insertTranscript(c, m.id, {{"archived words", 0}}, "archived");
    auto ids = fixture::insertTranscript(c, m.id,
                                         {{"raw text", 1'000}, {"plain line", 2'000}, {"to be emptied", 3'000},
                                          {"an echo", 4'000, {}, true}, {"removed", 5'000, {}, false, true}});
    revised = ids[0], plain = ids[1], emptied = ids[2];
    // Two revisions with one creation time: the one inserted last is the latest.
    fixture::insertRevision(c, revised, "first edit", 10);
    fixture::insertRevision(c, revised, "second edit", 10);
    // Inserted last but with the earlier time 5, so it must lose: creation time decides first, and
    // insertion order settles ties only.
    fixture::insertRevision(c, revised, "older edit", 5);
    // An empty latest revision takes the utterance out of the index; it does not fall back to the
    // raw text "to be emptied".
    fixture::insertRevision(c, emptied, "", 10);
    auto docRow = fixture::artifact(m.id, ArtifactRecord::Kind::doc, encodeJSON(sampleDoc()));
    auto boardRow = fixture::artifact(m.id, ArtifactRecord::Kind::board, SummaryBoard{{BoardBlock(hero)}}.encodedJSON());
    c.insert(docRow);
    c.insert(boardRow);
    c.insert(fixture::artifact(m.id, ArtifactRecord::Kind::doc, "{\"headline\": 3}"));  // undecodable: skipped
    doc = docRow.id, board = boardRow.id;
    auto itemRow = fixture::actionItem(m.id, 0, "Send the deck", "Li", 7'500);
    c.insert(itemRow);
    c.insert(fixture::actionItem(m.id, 1, "Book a room", std::nullopt, std::nullopt));
    item = itemRow.id;
    SearchIndexRows::rebuildSearchIndex(c, m.id.uuidString());
  });
  auto rows = db.writer->read([&](Connection& c) { return searchRows(c, m.id); });
  std::string id = m.id.uuidString();
  // The archived, emptied, echo and removed lines have no entry here, so a row for one of them
  // would make the sizes differ.
  std::vector<std::string> expected{"title|Kick-off|" + id + "|-", "transcript|second edit|" + revised + "|1000",
                                    "transcript|plain line|" + plain + "|2000"};
  for (const auto& t : SearchIndexRows::docSearchTexts(sampleDoc())) expected.push_back("summary|" + t + "|" + doc + "|-");
  expected.push_back("summary|Board headline|" + board + "|-");
  // The assignee is appended after "@", and the time is the start of the item's evidence.
  expected.push_back("summary|Action item: Send the deck @Li|" + item + "|7500");
  // Artifacts come in no guaranteed order: compare the doc and board rows as a set.
  auto sortedMiddle = [](std::vector<std::string> v) {
    // Three rows at the front (the title and two transcript lines) and the action item at the end
    // keep their places; the ten doc texts and the board row between them are sorted.
    std::sort(v.begin() + 3, v.end() - 1);
    return v;
  };
  // Must end the test on a mismatch: the lines below take the last row and step three rows in,
  // which needs that many to exist. The extra one is the second action item, left out of the
  // expected list.
  ASSERT_EQ(rows.size(), expected.size() + 1);
  // "summary|" is 8 characters long, so the search for the separator starts at the text and cuts
  // off the id and time. Without an assignee no " @" is added.
  EXPECT_EQ(rows.back().substr(0, rows.back().find('|', 8)), "summary|Action item: Book a room");
  rows.pop_back();
  EXPECT_EQ(sortedMiddle(rows), sortedMiddle(expected));

  // Rebuilding again gives the same rows; a meeting without a row ends with none.
  db.writer->write([&](Connection& c) { SearchIndexRows::rebuildSearchIndex(c, id); });
  EXPECT_EQ(db.writer->read([&](Connection& c) { return searchRows(c, m.id); }).size(), expected.size() + 1);
  db.writer->write([&](Connection& c) {
    c.execute("DELETE FROM meetings");
    // Deleting the meeting leaves its search rows in place, so it is the rebuild that has to clear
    // them.
    SearchIndexRows::rebuildSearchIndex(c, id);
    EXPECT_TRUE(searchRows(c, m.id).empty());
  });
}

TEST(SearchIndexRows, DeletingSummaryRowsTakesTheBoardAlong) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1'000);
  db.insertMeeting(m);
  std::string key = m.id.uuidString();
  SummaryBoard board{{BoardBlock(HeroBlock{UUID::random(), "Quokka", "", {}, std::nullopt})}};
  db.writer->write([&](Connection& c) {
    SearchIndexRows::insertDocSearchRows(c, key, "D", sampleDoc());
    SearchIndexRows::insertBoardSearchRows(c, key, "B", board);
    SearchIndexRows::insertActionItemSearchRows(c, key, {fixture::actionItem(m.id, 0, "Call", std::nullopt, 1)});
  });
  EXPECT_EQ(db.search("quokka").size(), 1u);
  db.writer->write([&](Connection& c) {
    // The kind "summary" is shared by doc, board and action item rows, so the ref id is what
    // limits this deletion to the ten rows of doc D.
    SearchIndexRows::deleteSearchRowsByRefID(c, "D", "summary");
    EXPECT_EQ(searchRows(c, m.id).size(), 3u) << "the title, board and action-item rows remain";
    // Deleting by meeting and kind removes the board and action item rows too, and the next line
    // puts back the doc alone. A caller that replaces only the doc this way loses the others from
    // search until it inserts them again.
    SearchIndexRows::deleteSearchRowsByMeetingID(c, key, "summary");
    SearchIndexRows::insertDocSearchRows(c, key, "D", sampleDoc());
  });
  EXPECT_TRUE(db.search("quokka").empty());
  EXPECT_EQ(db.search("launch").size(), 1u);
  // Without a kind the deletion covers all rows of the meeting, including the title.
  db.writer->write([&](Connection& c) { SearchIndexRows::deleteSearchRowsByMeetingID(c, key, std::nullopt); });
  EXPECT_TRUE(db.writer->read([&](Connection& c) { return searchRows(c, m.id); }).empty());
}

TEST(Search, FindsAcrossScriptsAndCaseNewestMeetingFirst) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting older = fixture::meeting("FOO meeting", 1'000);
  Meeting newer = fixture::meeting("季度会议", 2'000);
  Meeting newest = fixture::meeting("Unrelated", 3'000);
  for (const auto& m : {older, newer, newest}) db.insertMeeting(m);
  db.writer->write([&](Connection& c) {
    fixture::insertTranscript(c, newest.id, {{"we talked about foo bars", 61'000}});
    // The transcript is searchable after this rebuild, whereas the titles are found from
    // insertMeeting alone.
    SearchIndexRows::rebuildSearchIndex(c, newest.id.uuidString());
  });

  auto results = db.search("foo");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].meetingID, newest.id);
  EXPECT_EQ(results[0].hits.at(0).kind, SearchHit::Kind::transcript);
  EXPECT_EQ(results[0].hits.at(0).timeMs, 61'000);
  EXPECT_EQ(results[1].meetingID, older.id);
  EXPECT_EQ(results[1].title, "FOO meeting");
  EXPECT_EQ(results[1].source, MeetingSource::zoom);
  EXPECT_EQ(results[1].startedAt, older.startedAt);
  ASSERT_EQ(results[1].hits.size(), 1u);
  EXPECT_EQ(results[1].hits[0].kind, SearchHit::Kind::title);
  EXPECT_EQ(results[1].hits[0].timeMs, std::nullopt);
  EXPECT_EQ(results[1].hits[0].text, "FOO meeting");

  // The stored title is in simplified characters, so the traditional query matches through the
  // tokenizer's folding. The last query also shows that surrounding spaces are ignored.
  for (const char* query : {"會議", "会议", "季度", "  季 "}) {
    auto found = db.search(query);
    ASSERT_EQ(found.size(), 1u) << query;
    EXPECT_EQ(found[0].meetingID, newer.id) << query;
  }
  // The title contains the first character but not the second, and one shared character is not
  // enough.
  EXPECT_TRUE(db.search("会计").empty());
  EXPECT_EQ(db.search("fo").size(), 2u) << "the last word matches as a prefix";
  // A prefix has to begin where a word begins; "oo" occurs only inside "foo".
  EXPECT_TRUE(db.search("oo").empty());
  EXPECT_EQ(db.search("talked foo").size(), 1u) << "every word must occur, in any place";
  EXPECT_TRUE(db.search("NOT foo").empty()) << "operator words are searched as text";
}

TEST(Search, HitsKeepRankOrderWithinTheirMeetingAndCarryDisplayTitles) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("alpha", 1'000);
  db.insertMeeting(m);
  db.writer->write([&](Connection& c) {
    // Sets the headline that results show as the title. The indexed title row still reads "alpha",
    // which is why three hits are expected below.
    c.execute("UPDATE meetings SET summary_title = 'Generated headline'");
    fixture::insertTranscript(c, m.id, {{"alpha beta gamma delta epsilon zeta", 0}, {"alpha alpha alpha", 5'000}});
    SearchIndexRows::rebuildSearchIndex(c, m.id.uuidString());
  });
  // Asks FTS5 directly, with a quoted prefix pattern, for the order that the search must keep
  // within a meeting. A smaller rank is a better match.
  auto ranked = db.writer->read([](Connection& c) {
    return c.fetchAll<std::string>("SELECT text FROM search_index WHERE search_index MATCH '\"alpha\"*' ORDER BY rank");
  });
  auto results = db.search("alpha");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "Generated headline");
  std::vector<std::string> texts;
  for (const auto& h : results[0].hits) texts.push_back(h.text);
  EXPECT_EQ(texts, ranked);
  EXPECT_EQ(texts.size(), 3u);
}

TEST(Search, TranscriptHitsAreTimedToTheMatchingWord) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1'000);
  db.insertMeeting(m);
  std::string revised;
  db.writer->write([&](Connection& c) {
    // The words start 1,000 ms apart, so "budget", the third word of the first line, begins at
    // 12,000. The second line's word list lacks "(uh)", so the timer has to step over text that no
    // word covers to place "numbers" at 22,000.
    auto ids = fixture::insertTranscript(
        c, m.id,
        {{"the Café budget is final", 10'000, wordsOf("the Café budget is final", 10'000)},
         {"intro (uh) Quarterly numbers", 20'000, wordsOf("intro Quarterly numbers", 20'000)},
         {"no timings for zebra", 30'000},
         {"garbled words for yak", 40'000}});
    c.execute("UPDATE utterances SET words = x'7b7d' WHERE id = ?", {ids[3]});  // "{}": does not decode
    revised = ids[0];
    SearchIndexRows::rebuildSearchIndex(c, m.id.uuidString());
  });
  // Returns -1 when nothing is found, so a failed search is not mistaken for a hit without a time,
  // which is nullopt.
  auto timeOf = [&](const char* query) -> std::optional<std::int64_t> {
    auto results = db.search(query);
    if (results.empty() || results[0].hits.empty()) return -1;
    return results[0].hits[0].timeMs;
  };
  struct Case {
    const char* query;
    std::optional<std::int64_t> time;
  } cases[] = {
      {"budget", 12'000},        // the third word
      {"bud", 12'000},           // a prefix inside the word
      {"CAFÉ", 11'000},          // case ignored
      {"CAFÉ BUDGET", 11'000},   // a phrase starts at its first word
      {"final budget", 10'000},  // not one piece of the text: the utterance's start
      {"uh", 20'000},            // inside text no word covers: the utterance's start
      {"numbers", 22'000},
      {"zebra", 30'000},  // no word list
      {"yak", 40'000},    // a word list that does not decode
  };
  for (const auto& c : cases) EXPECT_EQ(timeOf(c.query), c.time) << c.query;
}

TEST(HitTimer, CharacterOffsetIgnoresCaseAndDiacritics) {
  // Offsets count characters as a reader sees them, not bytes or code points. The thumb with its
  // skin tone is one character, so "cd" is at 3, and "\r\n" is one as well, so "BC" is at 2 and
  // "\nb" cannot match from its middle.
  struct Case {
    const char* text;
    const char* query;
    std::optional<std::size_t> offset;
  } cases[] = {
      {"Hello World", "world", 6},     {"Résumé résumé", "RESUME", 0}, {"naïve", "naive", 0},
      {"e\u0301te\u0301", "ete", 0},   {"ab👍🏽cd", "cd", 3},           {"straße", "STRASSE", 0},
      {"abc", "", std::nullopt},       {"a\r\nbc", "BC", 2},         {"a\r\nb", "\nb", std::nullopt},       {"abc", "x", std::nullopt},     {"会议记录", "记录", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(HitTimer::characterOffset(c.text, c.query), c.offset) << c.text << " / " << c.query;
}

TEST(Search, QueriesWithoutTermsTouchNothing) {
  TempFolder folder;
  AppDatabase::onDisk(folder.path());
  AppDatabase db = AppDatabase::readOnly(folder.path());
  // The file goes away after the read-only library object is made, so a search that reaches the
  // database shows itself by throwing.
  std::filesystem::remove(folder.path() / "vorn.sqlite");
  for (const char* q : {"", "   ", " \n\t\r\n"}) EXPECT_TRUE(db.search(q).empty()) << q;
  EXPECT_THROW(db.search("anything"), DatabaseError) << "a real query reaches the (missing) database";
}

TEST(Search, OnlyAnUnparsableQueryReadsAsNoMatch) {
  AppDatabase db = AppDatabase::inMemory();
  db.insertMeeting(fixture::meeting("alpha", 1'000));
  // The explicit length keeps the zero byte in the query. Built from the literal alone, the string
  // would end at "al" and match "alpha" as a prefix.
  EXPECT_TRUE(db.search(std::string("al\0pha", 6)).empty());

  // An orphan row (its meeting gone) yields nothing.
  db.writer->write([](Connection& c) { c.execute("DELETE FROM meetings"); });
  EXPECT_TRUE(db.search("alpha").empty());

  // A damaged index is a failure, not "nothing found".
  db.writer->write([](Connection& c) { c.execute("UPDATE search_index_data SET block = x'ffffffff' WHERE id > 10"); });
  try {
    db.search("alpha");
    FAIL() << "a corrupt index read as no match";
  } catch (const DatabaseError& e) {
    // Compares the primary code, so that a more specific form such as SQLITE_CORRUPT_VTAB passes
    // too.
    EXPECT_EQ(e.resultCode(), SQLITE_CORRUPT) << e.what();
  }
}

// Whether FTS5 refuses a query is found by trying it on an empty index, so no wording of
// SQLite's messages decides between "no match" and a failure.
TEST(VornSearch, MalformedPatternsAreToldByTryingThem) {
  struct Case {
    std::string pattern;
    bool malformed;
  };
  // The first four go through matchPattern, which turns operator words and quotes into plain text;
  // a zero byte is still refused afterwards. The last three are raw FTS5 syntax left incomplete.
  // Dereferencing is fine here because each of these texts has a term; for a query without one
  // there may be no pattern.
  const Case cases[] = {
      {*VornSearch::matchPattern("alpha"), false},
      {*VornSearch::matchPattern("AND OR NOT NEAR( col:x"), false},
      {*VornSearch::matchPattern("say \"hi\" 会议"), false},
      {*VornSearch::matchPattern(std::string("al\0pha", 6)), true},
      {"alpha AND", true},
      {"\"open", true},
      {"NEAR(", true},
  };
  for (const auto& c : cases) EXPECT_EQ(VornSearch::isMalformedPattern(c.pattern), c.malformed) << c.pattern;
}

}  // namespace
}  // namespace vorn
