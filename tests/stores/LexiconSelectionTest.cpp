// The lexicon entries chosen for one meeting, and the hot-word context built from them.

#include <gtest/gtest.h>

#include "LexiconStoreFixture.hpp"
#include "Stores/ASRContext.hpp"
#include "database/LexiconFixture.hpp"

namespace vorn {
namespace {

using fixture::LexiconLibrary;

// Without `words` an utterance can only be found through its text; the reading checks need words
// with a confidence.
Utterance utterance(std::string text, std::vector<Word> words = {}) {
  Utterance u;
  u.id = UUID::random();
  u.rawText = std::move(text);
  u.words = std::move(words);
  return u;
}

Word word(std::string text, double confidence) { return Word{UUID::random(), std::move(text), 0, 100, confidence}; }

// Keeps the order, so a comparison checks the ranking as well as the choice.
std::vector<std::int64_t> ids(const std::vector<LexiconEntry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Entries as rows: surface, scope (the library's meeting or global), star, hits, id.
std::int64_t addRow(const LexiconLibrary& lib, std::int64_t id, std::string surface, bool own, bool starred,
                    std::int64_t hits) {
  // The scope is written in its raw stored form, either the library's own meeting or "global".
  auto row = fixture::entryRow(std::move(surface), own ? LexiconScope::ofMeeting(lib.meeting).raw() : "global", starred, hits);
  // A fixed id lets the tests check the tie-break by id and look up hit counts by number.
  row.id = id;
  return fixture::insertEntryRow(lib.db, row);
}

// Reads the counts from the database, not from the store's loaded entries. Indexing the returned
// map with an id that has no row gives 0 instead of an error.
std::map<std::int64_t, std::int64_t> hitCounts(const AppDatabase& db) {
  std::map<std::int64_t, std::int64_t> hits;
  for (const auto& e : db.allLexiconEntries()) hits[e.id] = e.hitCount;
  return hits;
}

TEST(LexiconSelection, OrdersStarredThenTheMeetingsThenByHitsAndId) {
  LexiconLibrary lib;
  addRow(lib, 5, "Starred", false, true, 1);
  addRow(lib, 2, "Mine", true, false, 0);
  addRow(lib, 3, "Third", false, false, 9);
  addRow(lib, 1, "First", false, false, 9);
  addRow(lib, 4, "Absent", false, false, 50);  // neither occurs, nor starred, nor the meeting's
  addRow(lib, 6, "Elsewhere", false, false, 0);
  // A star does not carry an entry into a meeting outside its scope, so this one never shows up
  // below.
  fixture::insertEntryRow(lib.db, fixture::entryRow("Other meeting", LexiconScope::ofMeeting(UUID::random()).raw(), true));
  Transcript t{{}, {utterance("Third and First met"), utterance("nothing else")}};
  auto store = lib.store();

  // 5 leads by its star and 2 follows as the meeting's own, although it has no hits and does not
  // occur. 1 and 3 both occur and tie at 9 hits, so the lower id goes first, even though 3 was
  // inserted earlier.
  EXPECT_EQ(ids(store->selectedEntries(lib.meeting, &t, 50)), (std::vector<std::int64_t>{5, 2, 1, 3}));
  // The limit cuts the list after ordering, so it drops the lowest ranked entries.
  EXPECT_EQ(ids(store->selectedEntries(lib.meeting, &t, 2)), (std::vector<std::int64_t>{5, 2}));
  // The same choice as terms; only the real hits within the limit gain a hit.
  auto terms = store->promptTerms(lib.meeting, &t, 3);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[2].surface, "First");
  // The limit of 3 keeps 5, 2 and 1. Only 1 occurs in the text, so it goes from 9 to 10; the
  // selectedEntries() calls above added nothing.
  EXPECT_EQ(hitCounts(lib.db)[1], 10);
  EXPECT_EQ(hitCounts(lib.db)[3], 9);  // a hit past the limit records nothing
  EXPECT_EQ(hitCounts(lib.db)[5], 1);  // chosen for its star only
  store->promptTerms(lib.meeting, &t, 3);
  EXPECT_EQ(hitCounts(lib.db)[1], 11);  // each call records its hits
  // Now First has more hits than Third.
  EXPECT_EQ(ids(store->selectedEntries(lib.meeting, &t, 50)), (std::vector<std::int64_t>{5, 2, 1, 3}));
}

TEST(LexiconSelection, WithoutATranscriptTakesOnlyStarredAndTheMeetings) {
  LexiconLibrary lib;
  addRow(lib, 1, "Starred", false, true, 0);
  addRow(lib, 2, "Mine", true, false, 0);
  addRow(lib, 3, "Plain", false, false, 0);
  auto store = lib.store();
  EXPECT_EQ(ids(store->selectedEntries(lib.meeting, nullptr, 50)), (std::vector<std::int64_t>{1, 2}));
  const auto terms = store->promptTerms(lib.meeting, nullptr, 50);
  EXPECT_EQ(terms.size(), 2u);
  // With no transcript nothing can occur, so even the chosen entries record no hit.
  EXPECT_EQ(hitCounts(lib.db), (std::map<std::int64_t, std::int64_t>{{1, 0}, {2, 0}, {3, 0}}));
}

TEST(LexiconSelection, FindsRealHitsInTextAndInUnsureWords) {
  LexiconLibrary lib;
  auto acme = lib.db.upsertLexiconEntry("Acme", "akme", std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  auto rejected = lib.db.upsertLexiconEntry("Zoom", "zum", std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  lib.db.rejectLexiconAlias(rejected->id, "zum");
  auto beijing = lib.db.upsertLexiconEntry("北京", std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  // Fifty equal letters make each replaced letter worth 1/50, or 0.02, of the reading distance,
  // which allows exact values at the threshold.
  auto edge = lib.db.upsertLexiconEntry(std::string(50, 'a'), std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  auto cafe = lib.db.upsertLexiconEntry("Caf\xC3\xA9", std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  auto empty = lib.db.upsertLexiconEntry("Blank", std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(), false, Date::now());
  // Empties the reading straight in the table, for the rows that check that such an entry is
  // matched by text but never by sound.
  lib.db.writer->write([&](Connection& c) { c.execute("UPDATE lexicon_entries SET reading = '' WHERE id = ?", {empty->id}); });
  auto store = lib.store();
  // None of these entries is starred or belongs to the meeting, so whatever is chosen was a real
  // hit. The limit of 50 is far above their number and cuts nothing.
  auto chosen = [&](const Transcript& t) { return ids(store->selectedEntries(lib.meeting, &t, 50)); };

  struct Row {
    const char* name;
    Transcript transcript;
    std::vector<std::int64_t> expected;
  };
  // Holds an active alias and a surface, so it would give two hits if echoes counted.
  Utterance echo = utterance("akme and Zoom here");
  echo.echoOf = UUID::random();
  Utterance deleted = utterance("Acme was here");
  deleted.deletedAt = Date::now();
  Utterance edited = utterance("someone said akme", {word("bei jing", 0.3)});
  // The edit removes "akme" from the searched text, so Acme is not expected although the raw text
  // still has it. "Blank" is found in the edit, and 北京 through the unsure word "bei jing".
  edited.editedText = "someone said Blank";
  // 17 of 50 letters differ, a distance of 0.34 and just within the threshold; `far` differs in
  // 18, which is 0.36 and outside.
  const std::string near(std::string(17, 'b') + std::string(33, 'a'));
  const std::string far(std::string(18, 'b') + std::string(32, 'a'));
  const Row rows[] = {
      {"an active alias as text", Transcript{{}, {utterance("we met akme")}}, {acme->id}},
      {"case must match", Transcript{{}, {utterance("we met ACME")}}, {}},
      {"a rejected alias is never searched", Transcript{{}, {utterance("zum zum")}}, {}},
      {"echoes and deleted lines do not count", Transcript{{}, {echo, deleted}}, {}},
      {"edited text is searched, its words still read", Transcript{{}, {edited}}, {beijing->id, empty->id}},
      {"canonically equivalent text matches", Transcript{{}, {utterance("Cafe\xCC\x81 open")}}, {cafe->id}},
      {"a mark on a letter makes another character", Transcript{{}, {utterance("Acme\xCC\x81")}}, {}},
      {"confidence exactly 0.6 gives no reading", Transcript{{}, {utterance("x", {word("beijing", 0.6)})}}, {}},
      {"just below it does", Transcript{{}, {utterance("x", {word("beijing", 0.59)})}}, {beijing->id}},
      {"a reading distance of exactly 0.34 is a hit", Transcript{{}, {utterance("x", {word(near, 0.1)})}}, {edge->id}},
      {"0.36 is not", Transcript{{}, {utterance("x", {word(far, 0.1)})}}, {}},
      {"an empty reading hits only as text", Transcript{{}, {utterance("x", {word("blank", 0.1)})}}, {}},
      {"... as text it does", Transcript{{}, {utterance("Blank page")}}, {empty->id}},
  };
  // selectedEntries() records no hits, so one row does not change the order that the next one
  // sees.
  for (const Row& row : rows) EXPECT_EQ(chosen(row.transcript), row.expected) << row.name;
}

TEST(LexiconSelection, ALimitOfZeroChoosesRecordsAndReloadsNothing) {
  LexiconLibrary lib;
  // Starred and present in the text, so only the limit can keep it out.
  addRow(lib, 1, "Acme", false, true, 0);
  auto store = lib.store();
  int reloads = 0;
  // Counts the new values of `entries`. Subscribing does not call the observer, or the count of 0
  // below would fail.
  auto subscription = store->entries.observe([&](const auto&) { ++reloads; });
  Transcript t{{}, {utterance("Acme")}};
  EXPECT_TRUE(store->selectedEntries(lib.meeting, &t, 0).empty());
  EXPECT_TRUE(store->promptTerms(lib.meeting, &t, 0).empty());
  EXPECT_EQ(hitCounts(lib.db)[1], 0);
  EXPECT_EQ(reloads, 0);
  // The smallest limit that chooses anything: the hit is recorded and `entries` is reloaded once.
  store->promptTerms(lib.meeting, &t, 1);
  EXPECT_EQ(reloads, 1);
  EXPECT_EQ(hitCounts(lib.db)[1], 1);
}

TEST(ASRContext, AssemblesNormalisedDistinctTerms) {
  struct Row {
    std::vector<std::string> terms;
    // Counts the terms kept, not their words: "New York City Hall" is one term and passes whole
    // under a limit of 3.
    std::int64_t limit;
    const char* context;
  };
  const Row rows[] = {
      {{}, 5, ""},
      {{" Acme  Corp ", "Acme Corp", "acme corp"}, 0, "Acme Corp acme corp"},
      {{"\t\n", "Zoom", "\xE3\x80\x80"}, 1, "Zoom"},        // white space only is skipped, not counted
      {{"a", "b", "c", "d", "e"}, 2, "a b"},
      {{"a", "b", "c"}, -1, "a b c"},                         // a limit below 1 takes all
      {{"New\nYork\u00A0City\tHall"}, 3, "New York City Hall"},  // every white space becomes one space
      {{"Caf\xC3\xA9", "Cafe\xCC\x81"}, 5, "Caf\xC3\xA9"},   // canonically equal repeats
  };
  // Repeats are judged after white space is normalised but with case kept, so " Acme  Corp " and
  // "Acme Corp" become one term while "acme corp" stays a second one.
  for (const Row& row : rows) EXPECT_EQ(ASRContext::assemble(row.terms, row.limit), row.context) << row.context;
}

TEST(ASRContext, PutsLexiconSurfacesBeforeExtraTerms) {
  // A null store is allowed and adds no surfaces, so with no extra terms the context is empty.
  EXPECT_EQ(ASRContext::compose(nullptr, UUID::random(), nullptr, {}, 10), "");
  LexiconLibrary lib;
  addRow(lib, 1, "Acme\nCorp", false, true, 0);
  addRow(lib, 2, "Zoom", false, true, 0);
  auto store = lib.store();
  // No transcript is given, so the two entries are chosen for their stars. The extra "Zoom"
  // repeats a surface and is dropped.
  EXPECT_EQ(ASRContext::compose(store.get(), lib.meeting, nullptr, {"Vorn", "Zoom", "Extra"}, 10), "Acme Corp Zoom Vorn Extra");
  // The limit covers surfaces and extra terms together; the two surfaces use it up and "Vorn" is
  // left out.
  EXPECT_EQ(ASRContext::compose(store.get(), lib.meeting, nullptr, {"Vorn"}, 2), "Acme Corp Zoom");
}

}  // namespace
}  // namespace vorn
