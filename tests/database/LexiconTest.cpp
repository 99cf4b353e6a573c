// The lexicon's queries and writes.

#include <gtest/gtest.h>

#include <functional>

#include "Database/AppDatabase.hpp"
#include "LexiconFixture.hpp"
#include "support/FixedUUID.hpp"
#include "support/WriteFaults.hpp"

namespace vorn {
namespace {

using fixture::at;
using fixture::describeLexicon;
using fixture::entryRow;
using fixture::insertAliasRow;
using fixture::insertEntryRow;
using testing::uuid;

// The odd 123 ms show whether a stored date keeps its milliseconds.
const Date kNow = at(1'700'000'000'123);

std::vector<std::string> surfaces(const std::vector<LexiconEntry>& entries) {
  std::vector<std::string> texts;
  for (const auto& e : entries) texts.push_back(e.surface);
  return texts;
}

// Puts the seldom given arguments last and gives them defaults. Without `starred` an existing star
// is left alone, and without `lang` the language of a new entry is derived from its surface.
std::optional<LexiconEntry> upsert(const AppDatabase& db, std::string_view surface,
                                   std::optional<std::string> alias = std::nullopt,
                                   LexiconScope scope = LexiconScope(), std::optional<bool> starred = std::nullopt,
                                   std::optional<std::string> lang = std::nullopt,
                                   LexiconSource source = LexiconSource::manual, Date now = kNow) {
  return db.upsertLexiconEntry(surface, alias, lang, source, scope, starred, now);
}

TEST(LexiconQueries, OrderEntriesForAMeetingAndForTheList) {
  AppDatabase db = AppDatabase::inMemory();
  EXPECT_TRUE(db.allLexiconEntries().empty());
  EXPECT_TRUE(db.lexiconEntries(uuid(1)).empty());

  const std::string mine = LexiconScope::ofMeeting(uuid(1)).raw();
  // Rows are inserted directly so that hits, dates and scope can be chosen; the ids follow the
  // order of insertion, and the meeting query uses them to break ties.
  insertEntryRow(db, entryRow("plain", "global", false, 0, 3000));      // id 1
  insertEntryRow(db, entryRow("mine", mine, false, 0, 1000));           // id 2
  insertEntryRow(db, entryRow("starred", "global", true, 0, 1000));     // id 3
  insertEntryRow(db, entryRow("other", LexiconScope::ofMeeting(uuid(2)).raw()));  // id 4
  insertEntryRow(db, entryRow("hit", "global", false, 5, 1000));        // id 5
  insertEntryRow(db, entryRow("broken", "meeting:nope", false, 0, 2000));  // id 6

  // Starred first whatever the scope, then hits, then the lower id.
  EXPECT_EQ(surfaces(db.lexiconEntries(uuid(1))), (std::vector<std::string>{"starred", "hit", "plain", "mine"}));
  EXPECT_EQ(surfaces(db.lexiconEntries(std::nullopt)), (std::vector<std::string>{"starred", "hit", "plain"}));
  // The list: starred, hits, then the most recently updated. The unparsable scope shows
  // here as global, though no meeting query matches its text.
  auto all = db.allLexiconEntries();
  // The last four have neither star nor hits and fall by date alone: 3000, 2000, 1000, 0.
  EXPECT_EQ(surfaces(all), (std::vector<std::string>{"starred", "hit", "plain", "broken", "mine", "other"}));
  EXPECT_EQ(all[3].scope, LexiconScope());
  EXPECT_EQ(all[4].scope, LexiconScope::ofMeeting(uuid(1)));
}

// Rows with unknown values must still load: the source "telepathy" reads as manual and the alias
// status "maybe" as active, and neither is dropped.
TEST(LexiconQueries, ConvertRowsLeniently) {
  AppDatabase db = AppDatabase::inMemory();
  auto nullReading = entryRow("北京");
  std::int64_t a = insertEntryRow(db, nullReading);
  auto emptyReading = entryRow("Zoom");
  emptyReading.reading = "";
  emptyReading.source = "telepathy";
  emptyReading.lastHitAt = at(5000);
  std::int64_t b = insertEntryRow(db, emptyReading);
  insertAliasRow(db, a, "alpha");
  insertAliasRow(db, a, "Zeta", "rejected", 4);
  insertAliasRow(db, a, "Beta", "maybe");

  auto all = db.allLexiconEntries();
  ASSERT_EQ(all.size(), 2u);
  // The two entries tie on star, hits and date, so they are told apart by id and not by position.
  const LexiconEntry& beijing = all[0].id == a ? all[0] : all[1];
  const LexiconEntry& zoom = all[0].id == b ? all[0] : all[1];
  EXPECT_EQ(beijing.reading, "beijing");  // NULL: computed from the surface
  EXPECT_EQ(zoom.reading, "");            // stored, even empty: kept
  EXPECT_EQ(zoom.source, LexiconSource::manual);
  EXPECT_EQ(zoom.lastHitAt, at(5000));
  EXPECT_EQ(zoom.createdAt, at(0));
  using S = LexiconAlias::Status;
  // Aliases come back sorted with capitals first: Beta, Zeta, alpha, though they were inserted as
  // alpha, Zeta, Beta.
  EXPECT_EQ(beijing.aliases, (std::vector<LexiconAlias>{{"Beta", S::active, 1}, {"Zeta", S::rejected, 4}, {"alpha", S::active, 1}}));
  EXPECT_TRUE(zoom.aliases.empty());
}

// The size matters: SQLite by default takes at most 32,766 bound parameters in a statement, so a
// query that bound the id of each entry would fail at 40,000.
TEST(LexiconQueries, ListAFortyThousandEntryLexiconWhole) {
  AppDatabase db = AppDatabase::inMemory();
  db.writer->write([](Connection& c) {
    for (int i = 0; i < 40'000; ++i) {
      auto row = entryRow("term" + std::to_string(i));
      row.insert(c);
      c.insert(LexiconAliasRecord{.entryId = *row.id, .alias = "alias" + std::to_string(i), .status = "active", .seenCount = 1});
    }
  });
  auto all = db.allLexiconEntries();
  ASSERT_EQ(all.size(), 40'000u);
  for (const auto& e : all) {
    ASSERT_EQ(e.aliases.size(), 1u) << e.surface;
    // Cutting off "term" leaves the number: term123 must carry alias123. Aliases swapped between
    // two entries would pass the size check above but fail here.
    ASSERT_EQ(e.aliases[0].alias, "alias" + e.surface.substr(4));
  }
  EXPECT_EQ(db.lexiconEntries(std::nullopt).size(), 40'000u);
}

// An entry is found by its trimmed surface and its scope, so the three upserts below meet in one
// row: the first sets source and language, and the later ones do not change them.
TEST(LexiconWrites, UpsertCreatesOrRefreshesOneEntryPerSurfaceAndScope) {
  AppDatabase db = AppDatabase::inMemory();
  auto created = upsert(db, "  Acme \n", " akme ", LexiconScope(), true, std::nullopt, LexiconSource::correction);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->surface, "Acme");
  EXPECT_EQ(created->reading, "acme");
  EXPECT_EQ(created->lang, "en");
  EXPECT_TRUE(created->starred);
  EXPECT_EQ(created->createdAt, at(1'700'000'000'123));
  EXPECT_EQ(created->aliases, (std::vector<LexiconAlias>{{"akme", LexiconAlias::Status::active, 1}}));
  EXPECT_EQ(created->id, db.allLexiconEntries().at(0).id);
  // The returned entry must equal a fresh load, aliases and dates included, so a caller need not
  // read it again.
  EXPECT_EQ(*created, db.allLexiconEntries().at(0));

  // The trimmed text finds it again; source and language stay, the star stays when none is
  // given, and only the update date moves.
  auto later = upsert(db, "Acme", "akme", LexiconScope(), std::nullopt, "zh", LexiconSource::speaker, at(1'800'000'000'000));
  EXPECT_EQ(later->id, created->id);
  EXPECT_EQ(later->source, LexiconSource::correction);
  EXPECT_EQ(later->lang, "en");
  EXPECT_TRUE(later->starred);
  EXPECT_EQ(later->createdAt, created->createdAt);
  EXPECT_EQ(later->updatedAt, at(1'800'000'000'000));
  // The same alias again is counted, not added: 1 + 1 = 2.
  EXPECT_EQ(later->aliases.at(0).seenCount, 2);
  // An explicit false takes the star away, unlike the missing value above.
  EXPECT_FALSE(upsert(db, "Acme", std::nullopt, LexiconScope(), false)->starred);
  EXPECT_EQ(describeLexicon(db).size(), 1u);
}

TEST(LexiconWrites, FollowTheirRules) {
  // `act` runs against an empty library of its own; `expected` is then compared with the whole of
  // describeLexicon, so a leftover or missing entry or alias fails the case.
  struct Row {
    const char* name;
    std::function<void(const AppDatabase&)> act;
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"blank surface writes nothing",
       [](const AppDatabase& db) { EXPECT_EQ(upsert(db, " \n\t ", "x"), std::nullopt); },
       {}},
      {"case and scope make other entries",
       [](const AppDatabase& db) {
         upsert(db, "Acme");
         upsert(db, "ACME");
         upsert(db, "Acme", std::nullopt, LexiconScope::ofMeeting(uuid(1)));
         upsert(db, "Acme");
       },
       {"Acme|global|en|manual|0|0|", "ACME|global|en|manual|0|0|", "Acme|meeting|en|manual|0|0|"}},
      {"language: derived, or stored as given",
       [](const AppDatabase& db) {
         // Han text gives zh, and digits alone fall back to en. A given language is kept as it is,
         // blanks included.
         upsert(db, "王晓");
         upsert(db, "2024");
         upsert(db, "Zoom", std::nullopt, LexiconScope(), std::nullopt, " xx ");
       },
       {"王晓|global|zh|manual|0|0|", "2024|global|en|manual|0|0|", "Zoom|global| xx |manual|0|0|"}},
      {"an alias equal to the surface or blank is not stored",
       [](const AppDatabase& db) {
         // The alias is trimmed and then compared by canonical equivalence: it spells the é as two
         // code points, the surface as one, and they still count as equal.
         upsert(db, "Caf\xC3\xA9", " Cafe\xCC\x81 ");
         upsert(db, "Zoom", " \n ");
         upsert(db, "Zoom", "");
       },
       {"Caf\xC3\xA9|global|en|manual|0|0|", "Zoom|global|en|manual|0|0|"}},
      {"a rejected alias stays rejected and is counted",
       [](const AppDatabase& db) {
         // The upserts count the alias, 1 and then 2; the rejection changes just its status, and
         // rejecting an alias that is not there creates nothing.
         auto e = upsert(db, "Acme", "akme");
         db.rejectLexiconAlias(e->id, "akme");
         db.rejectLexiconAlias(e->id, "missing");
         upsert(db, "Acme", "akme");
       },
       {"Acme|global|en|manual|0|0|akme:rejected:2"}},
      {"a touch with rejected rejects an active alias",
       [](const AppDatabase& db) {
         auto e = upsert(db, "Acme", "akme");
         // touchAlias works on the caller's connection, so the three calls share one transaction.
         // Seen goes from 1 to 2 with the rejection and to 3 with the "active" touch, which does
         // not lift the rejection; the blank alias is ignored.
         db.writer->write([&](Connection& c) {
           AppDatabase::touchAlias(c, e->id, " akme ", "rejected");
           AppDatabase::touchAlias(c, e->id, "akme", "active");
           AppDatabase::touchAlias(c, e->id, "  ", "active");
         });
       },
       {"Acme|global|en|manual|0|0|akme:rejected:3"}},
      {"starring and deleting; unknown ids change nothing",
       [](const AppDatabase& db) {
         auto a = upsert(db, "Acme", "akme");
         auto b = upsert(db, "Beta");
         db.setLexiconStarred(a->id, true, kNow);
         db.setLexiconStarred(999, true, kNow);
         db.deleteLexiconEntry(b->id);
         db.deleteLexiconEntry(999);
         db.promoteLexiconEntry(999, kNow);
         db.noteLexiconHits({}, kNow);
       },
       {"Acme|global|en|manual|1|0|akme:active:1"}},
      {"promotion in place, and of a global entry",
       [](const AppDatabase& db) {
         // No global "Zoom" exists, so the row itself becomes global. It keeps its id: an entry
         // created anew would come after "Acme" in the output.
         auto m = upsert(db, "Zoom", "zum", LexiconScope::ofMeeting(uuid(1)));
         auto g = upsert(db, "Acme");
         db.promoteLexiconEntry(m->id, kNow);
         db.promoteLexiconEntry(g->id, kNow);
       },
       {"Zoom|global|en|manual|0|0|zum:active:1", "Acme|global|en|manual|0|0|"}},
      {"promotion folds into the global entry of the surface",
       [](const AppDatabase& db) {
         // The two upserts bring the global a1 to 2. Folding adds 1 to it, not the 5 of the
         // meeting's a1, which gives 3; a2 is new to the global entry and arrives still rejected.
         // The global entry keeps its hit, and the meeting entry is gone.
         auto global = upsert(db, "Acme", "a1", LexiconScope(), true);
         upsert(db, "Acme", "a1");
         db.noteLexiconHits({global->id}, kNow);
         auto mine = upsert(db, "Acme", std::nullopt, LexiconScope::ofMeeting(uuid(1)), true);
         fixture::insertAliasRow(db, mine->id, "a1", "active", 5);
         fixture::insertAliasRow(db, mine->id, "a2", "rejected", 1);
         db.promoteLexiconEntry(mine->id, kNow);
       },
       {"Acme|global|en|manual|1|1|a1:active:3,a2:rejected:1"}},
      {"hits: an id twice counts twice, a missing id nothing",
       [](const AppDatabase& db) {
         for (int i = 1; i <= 5; ++i) upsert(db, "e" + std::to_string(i));
         db.noteLexiconHits({5, 5, 99}, kNow);
       },
       {"e1|global|en|manual|0|0|", "e2|global|en|manual|0|0|", "e3|global|en|manual|0|0|",
        "e4|global|en|manual|0|0|", "e5|global|en|manual|0|2|"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AppDatabase db = AppDatabase::inMemory();
    row.act(db);
    EXPECT_EQ(describeLexicon(db), row.expected);
  }
}

TEST(LexiconWrites, DatesMoveOnlyWhereTheyShould) {
  AppDatabase db = AppDatabase::inMemory();
  auto e = upsert(db, "Acme", std::nullopt, LexiconScope(), std::nullopt, std::nullopt, LexiconSource::manual, at(1000));
  auto hits = upsert(db, "Hits", std::nullopt, LexiconScope(), std::nullopt, std::nullopt, LexiconSource::manual, at(1000));
  db.promoteLexiconEntry(e->id, at(2000));        // already global: not even the date moves
  db.noteLexiconHits({hits->id}, at(3000));       // hits set the last hit, not the update date
  db.setLexiconStarred(e->id, true, at(4000));
  // Acme comes first for its star, although Hits has a hit.
  auto all = db.allLexiconEntries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].updatedAt, at(4000));
  EXPECT_EQ(all[1].updatedAt, at(1000));
  EXPECT_EQ(all[1].lastHitAt, at(3000));
  EXPECT_EQ(all[1].hitCount, 1);
  EXPECT_EQ(all[0].lastHitAt, std::nullopt);
}

TEST(LexiconWrites, RollBackWholeOnAFailedWrite) {
  AppDatabase db = AppDatabase::inMemory();
  auto global = upsert(db, "Acme", "a1");
  auto mine = upsert(db, "Acme", "a1", LexiconScope::ofMeeting(uuid(1)));
  // Gives the meeting entry a second alias, so that the promotion has two to fold and the fault at
  // the second alias write strikes partway through.
  db.writer->write([&](Connection& c) { AppDatabase::touchAlias(c, mine->id, "a2", "active"); });
  const auto before = describeLexicon(db);

  // An upsert never leaves an entry without the alias it was asked to count.
  testing::failNthWrite(db, "lexicon_aliases", 1);
  EXPECT_THROW(upsert(db, "Beta", "beat"), DatabaseError);
  // A promotion never leaves a half-folded entry.
  testing::failNthWrite(db, "lexicon_aliases", 2);
  EXPECT_THROW(db.promoteLexiconEntry(mine->id, kNow), DatabaseError);
  testing::clearWriteFaults(db, "lexicon_aliases");
  // Hits are one transaction: the second update fails, the first is undone.
  testing::failNthWrite(db, "lexicon_entries", 2);
  EXPECT_THROW(db.noteLexiconHits({global->id, global->id}, kNow), DatabaseError);
  testing::clearWriteFaults(db, "lexicon_entries");
  // One comparison covers all three failures: no "Beta", both "Acme" entries with their aliases,
  // and no hits.
  EXPECT_EQ(describeLexicon(db), before);
}

TEST(LexiconWrites, StoreHostileTextsExactly) {
  const std::string megabyte(1 << 20, 'x');
  // The length 10 covers the NUL and the bytes after it; without it the string would end at "nul".
  const std::string texts[] = {
      "O'Reilly \"Media\"",
      "'); DROP TABLE lexicon_entries; --",
      "NEAR(a b) OR \"x\"* AND -y:z^",
      std::string("nul\0inside", 10),
      "bad\xFF\xFEutf8",
      megabyte,
  };
  AppDatabase db = AppDatabase::inMemory();
  for (const std::string& text : texts) {
    // The added "!" makes the alias differ from the surface, as an equal one would not be stored.
    auto e = upsert(db, text, text + "!");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->surface, text);
    EXPECT_EQ(e->activeAliases(), std::vector<std::string>{text + "!"});
    EXPECT_EQ(upsert(db, text)->id, e->id);  // found again by its exact bytes
  }
  // None of the six texts was taken for another, so each has its own entry.
  EXPECT_EQ(db.allLexiconEntries().size(), std::size(texts));
}

}  // namespace
}  // namespace vorn
