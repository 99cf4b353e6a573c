// The lexicon backup on the database side: export of the stored entries, import of items.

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
using Item = LexiconBackup::Item;
using Texts = std::vector<std::string>;

// Checks that lexicon entries can be exported to a backup document and merged back into a library.
// Most tests fill a fresh in-memory database, run exportLexicon or importLexicon, and compare the
// result with a whole backup or with the text lines of describeLexicon. Import works through the
// items in order and puts them in the global scope, so a failure part way keeps the earlier ones.
// Times are passed in as arguments, which makes the stored dates predictable.
const Date kNow = at(1'700'000'000'000);

// The default version is 1, which is also what an export has to carry to compare equal.
LexiconBackup backupOf(std::vector<Item> items, std::int64_t version = 1) {
  return LexiconBackup{.version = version, .entries = std::move(items)};
}

TEST(LexiconExport, WritesEveryEntryWithBothAliasLists) {
  AppDatabase db = AppDatabase::inMemory();
  EXPECT_EQ(db.exportLexicon(), backupOf({}));

  // The three calls for Acme share a surface and scope, so they build one entry with three
  // aliases. The returned entry is kept for its id, which the rejection below needs.
  auto acme = db.upsertLexiconEntry("Acme", "zeta", std::nullopt, LexiconSource::ocr, LexiconScope(), true, kNow);
  db.upsertLexiconEntry("Acme", "Alpha", std::nullopt, LexiconSource::ocr, LexiconScope(), true, kNow);
  db.upsertLexiconEntry("Acme", "beta", std::nullopt, LexiconSource::ocr, LexiconScope(), true, kNow);
  db.rejectLexiconAlias(acme->id, "beta");
  // This entry belongs to a meeting, yet it is exported like the global one, and the expected item
  // holds no trace of its scope. Its language and reading are not given here either, but come out
  // as zh and beijing.
  db.upsertLexiconEntry("北京", std::nullopt, std::nullopt, LexiconSource::speaker, LexiconScope::ofMeeting(testing::uuid(1)),
                        std::nullopt, kNow);

  const LexiconBackup backup = db.exportLexicon();
  // Alpha is listed before zeta although it was added later, and the rejected beta moves to its
  // own list. An entry without aliases exports empty lists, not absent ones, and an unset star
  // exports as false.
  EXPECT_EQ(backup, backupOf({Item{.surface = "Acme",
                                   .reading = "acme",
                                   .lang = "en",
                                   .source = "ocr",
                                   .starred = true,
                                   .aliases = Texts{"Alpha", "zeta"},
                                   .rejected = Texts{"beta"}},
                              Item{.surface = "北京",
                                   .reading = "beijing",
                                   .lang = "zh",
                                   .source = "speaker",
                                   .starred = false,
                                   .aliases = Texts{},
                                   .rejected = Texts{}}}));
  // Keys are written in alphabetical order at both levels of the document. find() returns the
  // first occurrence, so the item keys are checked on the first entry.
  const std::string bytes = backup.documentBytes();
  EXPECT_LT(bytes.find("\"aliases\""), bytes.find("\"lang\""));
  EXPECT_LT(bytes.find("\"starred\""), bytes.find("\"surface\""));
  EXPECT_LT(bytes.find("\"entries\""), bytes.find("\"version\""));
  EXPECT_EQ(LexiconBackup::fromDocument(bytes), backup);
}

TEST(LexiconImport, MergesItemsIntoGlobalEntries) {
  // One import case: before prepares the database, imported is the expected return value and after
  // the expected entries. In an expected line the first four parts are surface, scope, language
  // and source, and the fifth is the star. The last part lists aliases as text:status:count.
  struct Row {
    const char* name;
    std::function<void(const AppDatabase&)> before;
    std::vector<Item> items;
    std::int64_t imported;
    std::vector<std::string> after;
  };
  auto none = [](const AppDatabase&) {};
  // The return value counts items applied, not entries created: a surface given twice returns 2
  // but leaves one entry, and a blank surface is not counted. An alias in both lists of an item is
  // counted for each, so akme ends as rejected with 2.
  const Row rows[] = {
      {"a surface alone", none, {{.surface = "Zoom"}}, 1, {"Zoom|global|en|manual|0|0|"}},
      {"blank surfaces are skipped, others trimmed", none, {{.surface = " \n "}, {.surface = "  Zoom\t"}}, 1,
       {"Zoom|global|en|manual|0|0|"}},
      {"the same surface twice: one entry, the later star", none,
       {{.surface = "Acme", .starred = true, .aliases = Texts{"a1"}}, {.surface = "Acme", .starred = false, .aliases = Texts{"a2"}}},
       2, {"Acme|global|en|manual|0|0|a1:active:1,a2:active:1"}},
      {"an absent star keeps the stored one", [](const AppDatabase& db) {
         // The item leaves the star absent, which differs from false: the stored 1 remains,
         // whereas in the row above an explicit false cleared it.
         db.upsertLexiconEntry("Acme", std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(), true, kNow);
       },
       {{.surface = "Acme"}}, 1, {"Acme|global|en|manual|1|0|"}},
      {"a meeting's entry stays apart", [](const AppDatabase& db) {
         // An entry in a meeting's scope does not match the item, so the import adds a second,
         // global Acme and leaves this one as it was.
         db.upsertLexiconEntry("Acme", std::nullopt, std::nullopt, LexiconSource::manual,
                               LexiconScope::ofMeeting(testing::uuid(1)), std::nullopt, kNow);
       },
       {{.surface = "Acme"}}, 1, {"Acme|meeting|en|manual|0|0|", "Acme|global|en|manual|0|0|"}},
      {"listed as alias and as rejected", none, {{.surface = "Acme", .aliases = Texts{"akme"}, .rejected = Texts{"akme"}}}, 1,
       {"Acme|global|en|manual|0|0|akme:rejected:2"}},
      {"an alias equal to the surface is kept", none, {{.surface = "Acme", .aliases = Texts{"Acme", " "}}}, 1,
       {"Acme|global|en|manual|0|0|Acme:active:1"}},
      {"sources: known kept, others manual", none,
       {{.surface = "A", .source = "ocr"}, {.surface = "B", .source = "MANUAL"}, {.surface = "C", .source = "participants"}}, 3,
       {"A|global|en|ocr|0|0|", "B|global|en|manual|0|0|", "C|global|en|participants|0|0|"}},
      {"an existing entry keeps its source and language", [](const AppDatabase& db) {
         // Language and source are taken from an item only when it creates the entry, so zh and
         // ocr are ignored here.
         db.upsertLexiconEntry("Acme", std::nullopt, "en", LexiconSource::speaker, LexiconScope(), std::nullopt, kNow);
       },
       {{.surface = "Acme", .lang = "zh", .source = "ocr"}}, 1, {"Acme|global|en|speaker|0|0|"}},
      {"statuses never turn active", [](const AppDatabase& db) {
         // Each alias is counted once here and once by the import, giving 2. The listed bad stays
         // rejected, while the active good becomes rejected: an import can turn an alias down but
         // not bring it back.
         auto e = db.upsertLexiconEntry("Acme", "bad", std::nullopt, LexiconSource::manual, LexiconScope(), std::nullopt, kNow);
         db.upsertLexiconEntry("Acme", "good", std::nullopt, LexiconSource::manual, LexiconScope(), std::nullopt, kNow);
         db.rejectLexiconAlias(e->id, "bad");
       },
       {{.surface = "Acme", .aliases = Texts{"bad"}, .rejected = Texts{"good"}}}, 1,
       {"Acme|global|en|manual|0|0|bad:rejected:2,good:rejected:2"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own database, so entries and counts cannot carry over from the row before.
    AppDatabase db = AppDatabase::inMemory();
    row.before(db);
    EXPECT_EQ(db.importLexicon(backupOf(row.items), kNow), row.imported);
    EXPECT_EQ(describeLexicon(db), row.after);
  }
}

TEST(LexiconImport, ReadsAnyVersionAndCountsAliasesAgainOnASecondImport) {
  AppDatabase db = AppDatabase::inMemory();
  const auto backup = LexiconBackup::fromDocument(
      R"({"version":2,"entries":[{"surface":"北京","reading":"peking","aliases":["背景"]},{"surface":"Zoom"}]})");
  EXPECT_EQ(db.importLexicon(backup, at(1000)), 2);
  // The second import creates no entry but still returns 2, and it raises the count of 背景 from 1
  // to 2.
  EXPECT_EQ(db.importLexicon(backup, at(2000)), 2);
  EXPECT_EQ(describeLexicon(db), (std::vector<std::string>{"北京|global|zh|manual|0|0|背景:active:2", "Zoom|global|en|manual|0|0|"}));
  auto entries = db.allLexiconEntries();
  EXPECT_EQ(entries[0].reading, "beijing");  // the file's reading is not restored
  // The second import moves the update time to 2000, while the creation time stays at the first
  // import's 1000.
  EXPECT_EQ(entries[0].updatedAt, at(2000));
  EXPECT_EQ(entries[0].createdAt, at(1000));
}

TEST(LexiconImport, RoundTripsThroughAnotherLibrary) {
  AppDatabase first = AppDatabase::inMemory();
  first.upsertLexiconEntry("Acme", "akme", std::nullopt, LexiconSource::correction, LexiconScope(), true, kNow);
  auto e = first.upsertLexiconEntry("王晓", "王小", std::nullopt, LexiconSource::speaker,
                                    LexiconScope::ofMeeting(testing::uuid(3)), std::nullopt, kNow);
  first.rejectLexiconAlias(e->id, "王小");
  AppDatabase second = AppDatabase::inMemory();
  // Goes through the document's bytes and not just the struct, so writing and parsing are covered
  // as well.
  EXPECT_EQ(second.importLexicon(LexiconBackup::fromDocument(first.exportLexicon().documentBytes()), kNow), 2);
  // The meeting's entry arrives as a global one, since an item carries no scope. Source, star and
  // the rejected status do survive.
  EXPECT_EQ(describeLexicon(second),
            (std::vector<std::string>{"Acme|global|en|correction|1|0|akme:active:1", "王晓|global|zh|speaker|0|0|王小:rejected:1"}));
}

TEST(LexiconImport, StopsAtTheFirstFailureKeepingWhatWasWritten) {
  const auto backup = backupOf({{.surface = "One", .aliases = Texts{"1"}},
                                {.surface = "Two", .aliases = Texts{"2"}, .rejected = Texts{"II"}},
                                {.surface = "Three", .aliases = Texts{"3"}}});
  {
    SCOPED_TRACE("the second item's entry fails");
    AppDatabase db = AppDatabase::inMemory();
    // The first write to the table is One and the second is Two. The import stops there, so Three
    // is never reached.
    testing::failNthWrite(db, "lexicon_entries", 2);
    EXPECT_THROW(db.importLexicon(backup, kNow), DatabaseError);
    EXPECT_EQ(describeLexicon(db), std::vector<std::string>{"One|global|en|manual|0|0|1:active:1"});
  }
  {
    SCOPED_TRACE("the second item's aliases fail: its entry stays, without them");
    AppDatabase db = AppDatabase::inMemory();
    // Alias writes run 1, 2, II, so the third is the rejected alias of Two. The expected result
    // lacks 2 as well: an item's aliases are stored together or not at all, but separately from
    // its entry, which stays.
    testing::failNthWrite(db, "lexicon_aliases", 3);
    EXPECT_THROW(db.importLexicon(backup, kNow), DatabaseError);
    EXPECT_EQ(describeLexicon(db), (std::vector<std::string>{"One|global|en|manual|0|0|1:active:1", "Two|global|en|manual|0|0|"}));
  }
}

}  // namespace
}  // namespace vorn
