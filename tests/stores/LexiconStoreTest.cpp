// The lexicon store: learning from edits, the pair log, suggestions, hand edits, backup.

#include <gtest/gtest.h>

#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "LexiconStoreFixture.hpp"
#include "database/LexiconFixture.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"
#include "support/WriteFaults.hpp"

namespace vorn {
namespace {

using fixture::describeLexicon;
using fixture::LexiconLibrary;
using Candidate = LexiconLearning::Candidate;

// The usual edit in these tests, teaching the pair jon → John. noteEdit() gets both texts as
// arguments and leaves the stored line alone, so that line still says "jon" and is counted as an
// occurrence.
const char* const kJonOld = "I talked to jon about it";
const char* const kJonNew = "I talked to John about it";

TEST(LexiconStore, LearnsAPairAndSuggestsItWithItsCount) {
  LexiconLibrary lib({{"I talked to jon about it"}, {"jon again, and jones"}, {"nothing"}});
  auto store = lib.store();
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);

  EXPECT_EQ(lib.storedLog(), R"({"jon→John":{"seen":1,"ignored":0}})");
  // The log is stored as a data value, which the defaults hold as an object keyed "$data", and not
  // as plain text.
  EXPECT_EQ(lib.defaults->object(LexiconStore::pairLogKey)->begin().key(), "$data");
  ASSERT_TRUE(store->suggestion.value());
  // The count of 2 comes from the first two lines; "jones" is another word and does not count.
  EXPECT_EQ(*store->suggestion.value(),
            (LexiconStore::Suggestion{Candidate{"jon", "John", "en"}, lib.meeting, lib.lines[0], 2}));
  EXPECT_EQ(store->suggestion.value()->id(), "jon→John");
  // Learning writes nothing into the lexicon.
  EXPECT_TRUE(describeLexicon(lib.db).empty());

  // The same pair from another line adds to the one log entry, as the key is made of alias and
  // surface only.
  store->noteEdit(lib.meeting, lib.lines[1], "jon again", "John again");
  EXPECT_EQ(store->pairLog().at("jon→John"), (LexiconStore::PairStat{2, 0}));
}

TEST(LexiconStore, CountsAnAlreadySeenPairOnlyWhenItIsLogged) {
  LexiconLibrary lib({{"I met Bob today"}});
  auto store = lib.store();
  // Bob → Tim neither changes script nor sounds alike: learned only as already seen.
  store->noteEdit(lib.meeting, lib.lines[0], "I met Bob today", "I met Tim today");
  EXPECT_EQ(lib.storedLog(), "<none>");
  EXPECT_FALSE(store->suggestion.value());

  // Being listed is not enough: with `seen` at 0 the pair does not count as already seen, and the
  // edit leaves the entry as it was.
  lib.defaults->setData(LexiconStore::pairLogKey, R"({"Bob→Tim":{"seen":0,"ignored":0}})");
  store->noteEdit(lib.meeting, lib.lines[0], "I met Bob today", "I met Tim today");
  EXPECT_EQ(store->pairLog().at("Bob→Tim"), (LexiconStore::PairStat{0, 0}));

  // Seen once before, so the edit now counts, raises `seen` to 2 and brings up a suggestion.
  lib.defaults->setData(LexiconStore::pairLogKey, R"({"Bob→Tim":{"seen":1,"ignored":0}})");
  store->noteEdit(lib.meeting, lib.lines[0], "I met Bob today", "I met Tim today");
  EXPECT_EQ(store->pairLog().at("Bob→Tim"), (LexiconStore::PairStat{2, 0}));
  ASSERT_TRUE(store->suggestion.value());
  EXPECT_EQ(store->suggestion.value()->occurrences, 1);
}

TEST(LexiconStore, SuggestsNeitherKnownNorTwiceIgnoredPairs) {
  LexiconLibrary lib({{"I talked to jon about it"}});
  auto store = lib.store();

  // Ignored twice: still counted, never suggested again. A dismissal is no ignore.
  for (int i = 0; i < 2; ++i) {
    store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
    // Clears the suggestion but leaves `ignored` as it is, so the next edit offers the pair again.
    store->dismissSuggestion();
    store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
    ASSERT_TRUE(store->suggestion.value());
    store->ignoreSuggestion();
    EXPECT_FALSE(store->suggestion.value());
  }
  // Each of the two passes notes the edit twice and ignores it once, which makes 4 seen and 2
  // ignored.
  EXPECT_EQ(store->pairLog().at("jon→John"), (LexiconStore::PairStat{4, 2}));
  // With `ignored` at 2 the edit still raises `seen` to 5, but nothing is offered.
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  EXPECT_FALSE(store->suggestion.value());
  EXPECT_EQ(store->pairLog().at("jon→John"), (LexiconStore::PairStat{5, 2}));

  // A pair the lexicon lists, even with the alias rejected, is counted but not suggested.
  store->addEntry("王晓", "王小", false);
  // The lexicon was empty before, so the entry just added is the one at index 0.
  store->rejectPair(store->entries.value().at(0).id, "王小");
  // The two names sound alike, so the pair is learned and logged; only the suggestion is held
  // back, because the lexicon already lists it.
  store->noteEdit(lib.meeting, lib.lines[0], "我叫王小。", "我叫王晓。");
  EXPECT_EQ(store->pairLog().at("王小→王晓"), (LexiconStore::PairStat{1, 0}));
  EXPECT_FALSE(store->suggestion.value());
}

TEST(LexiconStore, EmptiesAFullLogOnlyForANewPair) {
  LexiconLibrary lib({{"I talked to jon about it"}});
  LexiconStore::PairLog full;
  // With the jon → John pair below this makes 401 entries, enough for the log to count as full.
  for (int i = 0; i < 400; ++i) full["a" + std::to_string(i) + "→b"] = {1, 0};
  full["jon→John"] = {3, 1};
  std::string bytes = "{";
  // Writes the log by hand in its stored shape. The size is 1 only while `bytes` is just the
  // opening brace, so every entry but the first gets a comma before it.
  for (const auto& [key, stat] : full)
    bytes += (bytes.size() > 1 ? "," : "") + ("\"" + key + "\":{\"seen\":") + std::to_string(stat.seen) +
             ",\"ignored\":" + std::to_string(stat.ignored) + "}";
  bytes += "}";
  lib.defaults->setData(LexiconStore::pairLogKey, bytes);
  auto store = lib.store();

  // The pair is already in the log, so its entry goes from {3, 1} to {4, 1} and the other 400
  // stay.
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  EXPECT_EQ(store->pairLog().size(), 401u);
  EXPECT_EQ(store->pairLog().at("jon→John"), (LexiconStore::PairStat{4, 1}));

  // A new pair does not fit: the whole log is dropped, the jon → John counts included, and only
  // the new pair remains.
  store->noteEdit(lib.meeting, lib.lines[0], "我叫王小。", "我叫王晓。");
  EXPECT_EQ(store->pairLog(), (LexiconStore::PairLog{{"王小→王晓", {1, 0}}}));
}

TEST(LexiconStore, ReadsADamagedLogAsEmptyAndReplacesIt) {
  struct Row {
    const char* name;
    std::function<void(FakeUserDefaults&)> damage;
  };
  // One bad entry spoils the whole log: the first row also holds a well-formed x→y pair, and that
  // is not kept either.
  const Row rows[] = {
      {"a pair without ignored",
       [](FakeUserDefaults& d) { d.setData(LexiconStore::pairLogKey, R"({"x→y":{"seen":1,"ignored":0},"a→b":{"seen":2}})"); }},
      {"a fractional count", [](FakeUserDefaults& d) { d.setData(LexiconStore::pairLogKey, R"({"x→y":{"seen":1.5,"ignored":0}})"); }},
      {"not JSON", [](FakeUserDefaults& d) { d.setData(LexiconStore::pairLogKey, "{\"x→y\":"); }},
      {"a JSON array", [](FakeUserDefaults& d) { d.setData(LexiconStore::pairLogKey, "[]"); }},
      {"a text, not data", [](FakeUserDefaults& d) { d.set(LexiconStore::pairLogKey, R"({"x→y":{"seen":1,"ignored":0}})"); }},
      {"a number", [](FakeUserDefaults& d) { d.set(LexiconStore::pairLogKey, 42); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LexiconLibrary lib({{"I talked to jon about it"}});
    // The damage is done before the store is created, so the store meets it on its first read.
    row.damage(*lib.defaults);
    auto store = lib.store();
    EXPECT_TRUE(store->pairLog().empty());
    // The next learned pair writes a fresh log over the damaged value, whatever type that value
    // had.
    store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
    EXPECT_EQ(lib.storedLog(), R"({"jon→John":{"seen":1,"ignored":0}})");
  }
}

TEST(LexiconStore, AcceptingStoresThePairAndReplacesItAcrossTheMeeting) {
  LexiconLibrary lib({{"I talked to jon about it"}, {"jon said so"}, {"ask jon"}, {"jones stays"}});
  auto store = lib.store();
  int hookCalls = 0;
  // Runs inside acceptSuggestion(), so the checks in it pin the order: the suggestion is cleared
  // and `entries` reloaded before the hook is called.
  store->onBulkReplaced = [&](const UUID& meeting) {
    ++hookCalls;
    EXPECT_EQ(meeting, lib.meeting);
    EXPECT_FALSE(store->suggestion.value());                    // cleared first
    EXPECT_EQ(store->entries.value().size(), 1u);               // then reloaded
  };
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  // The lines with "jon" as a whole word, the edited one included; "jones" is left out here and in
  // the replacement below.
  ASSERT_EQ(store->suggestion.value()->occurrences, 3);
  EXPECT_EQ(store->acceptSuggestion(), 3);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(lib.texts(), (std::vector<std::string>{"I talked to John about it", "John said so", "ask John", "jones stays"}));
  EXPECT_EQ(describeLexicon(lib.db), std::vector<std::string>{"John|global|en|correction|0|0|jon:active:1"});
  // Accepting leaves the log alone; the pair is now known and not offered again.
  EXPECT_EQ(store->pairLog().at("jon→John"), (LexiconStore::PairStat{1, 0}));
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  EXPECT_FALSE(store->suggestion.value());
  // With no suggestion pending there is nothing to accept, so it returns 0.
  EXPECT_EQ(store->acceptSuggestion(), 0);

  // A pair whose alias is its surface writes the entry and changes no line.
  store->suggestion.set(LexiconStore::Suggestion{Candidate{"Acme", "Acme", "en"}, lib.meeting, lib.lines[0], 0});
  // No line was replaced, so the hook is not called again, but the entry is stored: John and Acme
  // make two.
  EXPECT_EQ(store->acceptSuggestion(), 0);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_EQ(store->entries.value().size(), 2u);
}

TEST(LexiconStore, AcceptingReplacesEvenWhenStoringThePairFails) {
  LexiconLibrary lib({{"I talked to jon about it"}, {"jon said so"}});
  auto store = lib.store();
  store->noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  // Set up after noteEdit(), so that the first write to the entries table comes from accepting.
  testing::failNthWrite(lib.db, "lexicon_entries", 1);
  // Storing and replacing are independent: the lexicon stays empty, yet both lines are changed and
  // the suggestion is cleared.
  EXPECT_EQ(store->acceptSuggestion(), 2);
  EXPECT_TRUE(describeLexicon(lib.db).empty());
  EXPECT_EQ(lib.texts(), (std::vector<std::string>{"I talked to John about it", "John said so"}));
  EXPECT_FALSE(store->suggestion.value());
}

// The user turned "我们讨论了Acme" into "我们讨论了用Acme软件": the pair learned is
// Acme → 用Acme软件. Its count leaves out the line the user fixed, and accepting leaves
// that line as written.
TEST(LexiconStore, NeverReplacesTheAliasInsideItsSurface) {
  // The first line carries its edit from the start, so the library already shows the corrected
  // text when the edit is noted.
  LexiconLibrary lib({{"我们讨论了Acme", "我们讨论了用Acme软件"}, {"Acme好用"}});
  auto store = lib.store();
  store->noteEdit(lib.meeting, lib.lines[0], "我们讨论了Acme", "我们讨论了用Acme软件");
  ASSERT_TRUE(store->suggestion.value());
  EXPECT_EQ(store->suggestion.value()->candidate, (Candidate{"Acme", "用Acme软件", "zh"}));
  // Only "Acme好用" counts. In the first line the alias stands inside the full surface.
  EXPECT_EQ(store->suggestion.value()->occurrences, 1);
  // A plain replacement would also hit the first line and wrap the surface a second time; only the
  // second line changes.
  EXPECT_EQ(store->acceptSuggestion(), 1);
  EXPECT_EQ(lib.texts(), (std::vector<std::string>{"我们讨论了用Acme软件", "用Acme软件好用"}));
}

TEST(LexiconStore, LearnsSpeakerNames) {
  // Declared before the scope that is built from it, so it is destroyed after it.
  FakeLocale english("en_US");
  ScopedLocale locale(english);
  LexiconLibrary lib;
  auto store = lib.store();
  int reloads = 0;
  auto subscription = store->entries.observe([&](const auto&) { ++reloads; });

  // The name is stored trimmed. "Speaker 3" is a placeholder label and is not kept as an alias, so
  // the entry has none.
  store->learnSpeakerName(lib.meeting, "Speaker 3", "  Alice Wong\n");
  // A real former name becomes an active alias of the new entry, and the entry for "Alice Wong"
  // itself stays.
  store->learnSpeakerName(lib.meeting, "Alice Wong", "Alicia Wong");
  // One reload for each name learned.
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(describeLexicon(lib.db), (std::vector<std::string>{"Alice Wong|global|en|speaker|1|0|",
                                                                "Alicia Wong|global|en|speaker|1|0|Alice Wong:active:1"}));
  // A blank name, or the same name, writes nothing and reloads nothing.
  store->learnSpeakerName(lib.meeting, "Alicia Wong", " \t\n");
  store->learnSpeakerName(lib.meeting, "Alicia Wong", "Alicia Wong");
  EXPECT_EQ(reloads, 2);
  EXPECT_EQ(describeLexicon(lib.db).size(), 2u);
}

TEST(LexiconStore, EditsByHand) {
  LexiconLibrary lib;
  auto store = lib.store();
  store->addEntry("Acme", std::string("akme"), true);
  store->addEntry("Zoom", std::nullopt, false);
  ASSERT_EQ(store->entries.value().size(), 2u);
  // Acme, starred and added first, is at index 0, which leaves Zoom at 1.
  const std::int64_t zoom = store->entries.value()[1].id;
  store->toggleStar(zoom);
  EXPECT_TRUE(store->entries.value()[0].starred && store->entries.value()[1].starred);
  store->remove(zoom);
  EXPECT_EQ(store->entries.value().size(), 1u);

  // toggleStar looks in `entries`, not in the library.
  auto hidden = lib.db.upsertLexiconEntry("Hidden", std::nullopt, std::nullopt, LexiconSource::manual, LexiconScope(),
                                          false, Date::now());
  // The entry was written straight to the library, so `entries` does not list it; the call then
  // changes no row and does not reload.
  store->toggleStar(hidden->id);
  EXPECT_FALSE(lib.db.allLexiconEntries().back().starred);
  EXPECT_EQ(store->entries.value().size(), 1u);

  auto own = lib.db.upsertLexiconEntry("Mine", std::nullopt, std::nullopt, LexiconSource::manual,
                                       LexiconScope::ofMeeting(lib.meeting), false, Date::now());
  // Unlike toggleStar(), this works on an entry that `entries` does not list yet. The reload that
  // follows also brings in Hidden, so Acme, Hidden and Mine make three.
  store->promoteToGlobal(own->id);
  EXPECT_EQ(store->entries.value().size(), 3u);
  for (const auto& e : store->entries.value()) EXPECT_TRUE(e.scope.isGlobal()) << e.surface;
}

TEST(LexiconStore, WithoutALibraryChangesNothing) {
  auto defaults = std::make_shared<FakeUserDefaults>();
  // With no database each call must return without effect. Even the pair log in the defaults,
  // which needs no database, is not written.
  LexiconStore store(std::nullopt, defaults);
  store.noteEdit(UUID::random(), UUID::random(), kJonOld, kJonNew);
  store.addEntry("Acme", std::nullopt, false);
  store.learnSpeakerName(UUID::random(), "Speaker 1", "Alice");
  EXPECT_TRUE(store.entries.value().empty());
  EXPECT_FALSE(defaults->contains(LexiconStore::pairLogKey));
  EXPECT_EQ(store.exportBackup(), "");
  // Returns 0 without complaint; a store with a library throws on input it cannot decode.
  EXPECT_EQ(store.importBackup("not even JSON"), 0);
  EXPECT_TRUE(store.selectedEntries(UUID::random(), nullptr, 50).empty());
  // Set by hand, because noteEdit() offers nothing without a library.
  store.suggestion.set(LexiconStore::Suggestion{Candidate{"jon", "John", "en"}, UUID::random(), UUID::random(), 1});
  EXPECT_EQ(store.acceptSuggestion(), 0);
  EXPECT_TRUE(store.suggestion.value());  // kept: nothing could take it
}

TEST(LexiconStore, CarriesTheLexiconThroughABackup) {
  LexiconLibrary first;
  auto source = first.store();
  source->addEntry("Acme", std::string("akme"), true);
  source->learnSpeakerName(first.meeting, "Speaker 1", "王晓");
  // Written past the store, so the store's `entries` does not have it; the backup still carries
  // it, which shows that the export reads the library.
  first.db.upsertLexiconEntry("Scan", std::nullopt, "de", LexiconSource::ocr, LexiconScope(), std::nullopt, Date::now());
  const std::string bytes = source->exportBackup();

  LexiconLibrary second;
  auto target = second.store();
  const auto before = target->entries.value();
  // Valid JSON without the expected content and, on the next line, a byte that is not valid UTF-8:
  // both throw and leave `entries` as it was.
  EXPECT_THROW(target->importBackup("{\"version\":1}"), JSONDecodingError);
  EXPECT_THROW(target->importBackup("\xFF"), JSONDecodingError);
  EXPECT_EQ(target->entries.value(), before);

  EXPECT_EQ(target->importBackup(bytes), 3);
  auto imported = describeLexicon(second.db);
  // Sorts by bytes, which puts the Chinese name last and makes the comparison independent of the
  // import order.
  std::sort(imported.begin(), imported.end());
  EXPECT_EQ(imported, (std::vector<std::string>{"Acme|global|en|manual|1|0|akme:active:1", "Scan|global|de|ocr|0|0|",
                                                 "王晓|global|zh|speaker|1|0|"}));
  EXPECT_EQ(target->entries.value().size(), 3u);
}

// On the real stores: the pair log goes to the defaults file as a data value, and a second
// store over the same files reads it back.
TEST(LexiconStore, KeepsThePairLogInTheDefaultsFile) {
  // Declared first and so destroyed last, after the stores and databases that use files in it.
  testing::TempFolder folder;
  FakeProcessInfo process;
  // Puts the defaults file inside the temporary folder, so the test does not touch the user's own
  // configuration.
  process.variables["XDG_CONFIG_HOME"] = (folder / "config").string();
  const auto file = FileUserDefaults::defaultFile(process);
  LexiconLibrary lib({{"I talked to jon about it"}}, AppDatabase::onDisk(folder / "library"));
  {
    // The inner scope ends this store before the second one is made, so the pair can only come
    // back from the file.
    LexiconStore store(lib.db, std::make_shared<FileUserDefaults>(file));
    store.noteEdit(lib.meeting, lib.lines[0], kJonOld, kJonNew);
  }
  // Opens the library folder a second time and reads the same defaults file through a new object,
  // so nothing in memory is shared with the first store.
  LexiconStore again(AppDatabase::onDisk(folder / "library"), std::make_shared<FileUserDefaults>(file));
  EXPECT_EQ(again.pairLog(), (LexiconStore::PairLog{{"jon→John", {1, 0}}}));
  const auto stored = nlohmann::json::parse(testing::readFile(file));
  // The key and the "$data" wrapper are spelled out here, so a change to the stored name or
  // format, which would lose the logs already on disk, fails the test.
  EXPECT_EQ(stored.at("vorn.lexiconPairLog"), (nlohmann::json{{"$data", "eyJqb27ihpJKb2huIjp7InNlZW4iOjEsImlnbm9yZWQiOjB9fQ=="}}));
}

}  // namespace
}  // namespace vorn
