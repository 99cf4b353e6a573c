// Versioned transcripts: generations, the carrying of the user's work to a new
// generation, speaker matching, id translation and loading.

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using fixture::addMeeting;
using fixture::count;
using fixture::generationStatuses;
using fixture::line;
using fixture::speaker;

// The hook runs in the middle of a save: the new generation is already stored as staging, and it
// becomes active only after the hook returns. A meeting ends up with at most one archived
// generation beside the active one, so the third save drops the first generation.
TEST(Transcripts, GenerationsAfterOneTwoAndThreeSaves) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  // A meeting that was never saved gives no transcript at all, which is different from the empty
  // transcript of a saved but empty generation.
  EXPECT_FALSE(db.loadTranscript(m).has_value());

  // The hook queries through the connection it is handed, so it sees the save's own rows before
  // the save has finished.
  std::vector<std::string> seenByHook;
  auto hook = [&](Connection& c) {
    for (auto& st : c.fetchAll<std::string>("SELECT status FROM generations WHERE meeting_id = ? ORDER BY rowid", {m}))
      seenByHook.push_back(st);
  };
  auto first = db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "one")}}, m, hook);
  EXPECT_EQ(first, AppDatabase::RevisionMigrationReport{});
  EXPECT_EQ(seenByHook, (std::vector<std::string>{"staging"}));
  EXPECT_EQ(generationStatuses(db, m), (std::vector<std::string>{"active"}));

  // The hook appends, so without this the next check would find three statuses, the first save's
  // "staging" among them.
  seenByHook.clear();
  db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "two")}}, m, hook);
  // The previous generation is still active while the new one is staging; archiving it belongs to
  // the switch after the hook.
  EXPECT_EQ(seenByHook, (std::vector<std::string>{"active", "staging"}));
  EXPECT_EQ(generationStatuses(db, m), (std::vector<std::string>{"archived", "active"}));

  // A revision on the second generation, which the third save archives and keeps.
  db.editUtterance(m, db.loadTranscript(m)->utterances[0].id, "Two!");
  // The id has to be read before the third save, which deletes that row. Ordering by rowid makes
  // the single fetched row the oldest generation, here the archived "one".
  auto firstGeneration =
      db.writer->read([&](Connection& c) { return *c.fetchOne<std::string>("SELECT id FROM generations WHERE meeting_id = ? ORDER BY rowid", {m}); });
  db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "three")}}, m);
  // The statuses read the same as after the second save, so the counts by id below are what prove
  // that the oldest generation went and took its utterances along.
  EXPECT_EQ(generationStatuses(db, m), (std::vector<std::string>{"archived", "active"}));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM generations WHERE id = ?", {firstGeneration}), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utterances WHERE generation_id = ?", {firstGeneration}), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utterances"), 2);  // archived "two" and active "three"
  // "two" and "three" are too unlike for the edit to carry. Had it been copied to the new line,
  // the count would be 2.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM content_revisions"), 1);  // "Two!" stays on the archived line
  EXPECT_EQ(db.loadTranscript(m)->utterances.at(0).rawText, "three");
}

// One old line that gets edited and one new line that replaces it, with times in milliseconds;
// `carried` says whether the edit should reach the new line.
struct CarryCase {
  const char* name;
  std::int64_t oldStart, oldEnd;
  const char* oldText;
  std::int64_t newStart, newEnd;
  const char* newText;
  bool carried;
};

TEST(Transcripts, RevisionCarriesByTimeOverlapAndTextSimilarity) {
  const CarryCase cases[] = {
      {"re-timed line", 1000, 3000, "hello world", 1200, 3100, "hello world", true},
      {"overlap exactly 60%", 0, 1000, "same", 400, 1400, "same", true},
      {"overlap 59.9%", 0, 10000, "same", 4010, 14010, "same", false},
      {"only touching", 0, 5000, "same", 5000, 8000, "same", false},
      {"similarity exactly 0.8", 0, 1000, "abcde", 0, 1000, "abcdX", true},
      {"similarity below 0.8", 0, 1000, "hello world", 0, 1000, "goodbye moon", false},
      {"revised text is not what is compared", 0, 1000, "raw", 0, 1000, "Hello, World!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDatabase db = AppDatabase::inMemory();
    UUID m = addMeeting(db);
    Speaker s = speaker("Li");
    db.saveTranscript(Transcript{{s}, {line(s, c.oldStart, c.oldEnd, c.oldText)}}, m);
    // The edit needs the id of the stored line, which must be loaded because a save does not keep
    // the ids it is given.
    db.editUtterance(m, db.loadTranscript(m)->utterances[0].id, "Hello, World!");

    auto report = db.saveTranscript(Transcript{{s}, {line(s, c.newStart, c.newEnd, c.newText)}}, m);
    Utterance loaded = db.loadTranscript(m)->utterances.at(0);
    if (c.carried) {
      EXPECT_EQ(report.migrated, 1);
      EXPECT_TRUE(report.unmigrated.empty());
      EXPECT_EQ(loaded.editedText, "Hello, World!");
      // The carried revision is dated by the save, like its generation.
      EXPECT_EQ(count(db,
                      "SELECT COUNT(*) FROM content_revisions r JOIN generations g ON g.id = r.generation_id "
                      "WHERE g.status = 'active' AND r.created_at = g.created_at"),
                1);
    } else {
      EXPECT_EQ(report.migrated, 0);
      // The report names a lost edit by the user's wording, not by the raw text it was made on.
      EXPECT_EQ(report.unmigrated, std::vector<std::string>{"Hello, World!"});
      EXPECT_FALSE(loaded.editedText.has_value());
    }
  }
}

// Both new lines match the old one perfectly, so the tie must break in a fixed way: the first line
// takes the edit, and the second stays raw because one edit goes to one line. Of the two revisions
// just the later moves, hence a count of 1.
TEST(Transcripts, OnlyTheLatestRevisionCarriesAndEqualScoresGoToTheEarlierLine) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "same")}}, m);
  UUID old = db.loadTranscript(m)->utterances[0].id;
  db.writer->write([&](Connection& c) { fixture::insertRevision(c, old.uuidString(), "first", 1); });
  db.writer->write([&](Connection& c) { fixture::insertRevision(c, old.uuidString(), "second", 2); });

  auto report = db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "same"), line(s, 0, 1000, "same")}}, m);
  EXPECT_EQ(report.migrated, 1);
  auto loaded = *db.loadTranscript(m);
  EXPECT_EQ(loaded.utterances[0].editedText, "second");
  EXPECT_FALSE(loaded.utterances[1].editedText.has_value());
  // Search rows hold the edited text where there is one and the raw text otherwise, so a carried
  // edit is searchable right after the save.
  EXPECT_EQ(fixture::transcriptRows(db, m), (std::vector<std::string>{"second@0", "same@0"}));
}

// Deletions follow the same kind of match as edits. "keep me out" moves from 0-2000 to 100-2100,
// sharing 1900 ms with equal text, and stays deleted. "gone for good" at 5000-7000 has no
// counterpart, since the other new line starts at 9000, so its mark is counted as unmigrated.
TEST(Transcripts, DeletionMarksCarryToTheMatchingLine) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  db.saveTranscript(Transcript{{s}, {line(s, 0, 2000, "keep me out"), line(s, 5000, 7000, "gone for good")}}, m);
  auto old = *db.loadTranscript(m);
  Date deletedAt = fixture::at(1'700'000'000'000);
  db.deleteUtterance(m, old.utterances[0].id, deletedAt);
  db.deleteUtterance(m, old.utterances[1].id, deletedAt);

  // The new line brings a deletion time of its own, which the carried one replaces.
  Utterance incoming = line(s, 100, 2100, "keep me out");
  incoming.deletedAt = fixture::at(5);
  auto report = db.saveTranscript(Transcript{{s}, {incoming, line(s, 9000, 9500, "new words")}}, m);
  EXPECT_EQ(report.migratedDeletions, 1);
  EXPECT_EQ(report.unmigratedDeletions, 1);
  auto loaded = *db.loadTranscript(m);
  EXPECT_EQ(loaded.utterances[0].deletedAt, deletedAt);
  EXPECT_FALSE(loaded.utterances[1].deletedAt.has_value());
  // A carried deletion also keeps the line out of the search rows, leaving the one live line.
  EXPECT_EQ(fixture::transcriptRows(db, m), std::vector<std::string>{"new words@9000"});
}

// A stored row is sought by index first, then by me-flag and colour, then by name. A match reuses
// the row with its id and its stored name, so the incoming "Bob" with index 2 becomes "Alice" and
// "Someone" becomes "Me".
TEST(Transcripts, SpeakersTakeExistingRowsByIdentityThenByName) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker cluster2 = speaker("Speaker 3", false, 1, 2);
  Speaker me = speaker("Me", true, 3);
  Speaker bob = speaker("Bob", false, 4);
  db.saveTranscript(Transcript{{cluster2, me, bob},
                               {line(cluster2, 0, 1, "a"), line(me, 1, 2, "b"), line(bob, 2, 3, "c")}},
                    m);
  auto first = *db.loadTranscript(m);
  // After the rename the index is all that still ties this row to the incoming speaker, and the
  // user's name has to survive the save.
  db.renameSpeaker(m, first.speakers[0].id, "Alice");

  Speaker again2 = speaker("Bob", false, 7, 2);  // index wins over the name
  Speaker againMe = speaker("Someone", true, 3);  // no index: me-flag and colour
  Speaker bobByName = speaker("Bob", false, 9);   // no identity match: name
  Speaker bobTwice = speaker("Bob", false, 10);   // the same row again
  Speaker carol = speaker("Carol", false, 11);    // nothing: a new row
  db.saveTranscript(Transcript{{again2, againMe, bobByName, bobTwice, carol},
                               {line(again2, 0, 1, "a"), line(againMe, 1, 2, "b"), line(bobByName, 2, 3, "c"),
                                line(bobTwice, 3, 4, "d"), line(carol, 4, 5, "e")}},
                    m);
  auto loaded = *db.loadTranscript(m);
  std::vector<std::string> names;
  for (const auto& sp : loaded.speakers) names.push_back(sp.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Me", "Bob", "Carol"}));
  EXPECT_EQ(loaded.speakers[0].id, first.speakers[0].id);
  EXPECT_EQ(loaded.speakers[1].id, first.speakers[1].id);
  EXPECT_EQ(loaded.speakers[2].id, first.speakers[2].id);
  // Two incoming speakers may land on one row, and the lines of both then point to it.
  EXPECT_EQ(loaded.utterances[2].speakerID, loaded.utterances[3].speakerID);
  // Five speakers came in, but four rows exist: the three from the first save and Carol's.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM speakers WHERE meeting_id = ?", {m}), 4);
}

// Ids in the transcript handed over serve to link its parts. The save stores rows under new ids
// and rewrites `speakerID` and `echoOf` to match, so callers must load again to get usable ids.
TEST(Transcripts, SaveTranslatesIdsAndStoresRawTextsOnly) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  Speaker unused = speaker("Nobody", false, 5);
  Utterance original = line(s, 0, 1000, "hello");
  original.editedText = "Hello!";
  original.words = fixture::wordsOf("hello", 0);
  Utterance echo = line(s, 0, 1000, "hello");
  echo.echoOf = original.id;
  Utterance strayEcho = line(s, 2000, 3000, "stray");
  // This id names no line in the transcript, so the link is stored as empty instead of failing the
  // save.
  strayEcho.echoOf = UUID::random();
  Utterance orphanSpeaker = line(s, 4000, 5000, "who");
  // A line whose speaker is not in the transcript is kept and given to a speaker that is, here Li.
  orphanSpeaker.speakerID = UUID::random();
  db.saveTranscript(Transcript{{s, unused}, {original, echo, strayEcho, orphanSpeaker}}, m);

  auto loaded = *db.loadTranscript(m);
  ASSERT_EQ(loaded.utterances.size(), 4u);
  ASSERT_EQ(loaded.speakers.size(), 1u);  // "Nobody" says nothing
  EXPECT_NE(loaded.utterances[0].id, original.id);
  EXPECT_NE(loaded.speakers[0].id, s.id);
  EXPECT_FALSE(loaded.utterances[0].editedText.has_value());
  EXPECT_EQ(loaded.utterances[1].echoOf, loaded.utterances[0].id);
  EXPECT_FALSE(loaded.utterances[2].echoOf.has_value());
  EXPECT_EQ(loaded.utterances[3].speakerID, loaded.speakers[0].id);
  ASSERT_EQ(loaded.utterances[0].words.size(), 1u);
  EXPECT_EQ(loaded.utterances[0].words[0].text, "hello");

  // Line and speaker ids are stored and stay the same between loads, but word ids are made anew by
  // each load and must not be held on to.
  auto again = *db.loadTranscript(m);
  EXPECT_EQ(again.utterances[0].id, loaded.utterances[0].id);
  EXPECT_EQ(again.speakers[0].id, loaded.speakers[0].id);
  EXPECT_NE(again.utterances[0].words[0].id, loaded.utterances[0].words[0].id);
  // Echoes are no content: only the original and the two others are searchable.
  EXPECT_EQ(fixture::transcriptRows(db, m), (std::vector<std::string>{"hello@0", "stray@2000", "who@4000"}));
}

// A transcript without speakers and lines is a valid save. Comparing the optional result with a
// value also proves that it is not empty.
TEST(Transcripts, EmptyGenerationLoadsAsEmptyTranscript) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  db.saveTranscript(Transcript{}, m);
  EXPECT_EQ(db.loadTranscript(m), Transcript{});
}

// A save takes effect as a whole or not at all. The cases run one after another on the same
// database, so a leftover from one would also show up in the next.
TEST(Transcripts, FailedSaveLeavesNothingBehind) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "kept")}}, m);
  // This line has no words, whose ids would change with each load, so whole transcripts can be
  // compared for equality.
  auto before = *db.loadTranscript(m);

  Speaker newcomer = speaker("New", false, 8);
  Utterance u = line(newcomer, 0, 1000, "x");
  struct Case {
    const char* name;
    std::function<void()> save;
  };
  // The hook throws once the staging generation exists, so that case needs a real rollback. The
  // duplicate case passes the same line twice, and thus the same id.
  const Case cases[] = {
      {"throwing hook", [&] { db.saveTranscript(Transcript{{newcomer}, {u}}, m, [](Connection&) { throw std::runtime_error("no"); }); }},
      {"utterances without speakers", [&] { db.saveTranscript(Transcript{{}, {u}}, m); }},
      {"duplicate utterance ids", [&] { db.saveTranscript(Transcript{{newcomer}, {u, u}}, m); }},
      {"unknown meeting", [&] { db.saveTranscript(Transcript{{newcomer}, {u}}, UUID::random()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANY_THROW(c.save());
    EXPECT_EQ(db.loadTranscript(m), before);
    EXPECT_EQ(generationStatuses(db, m), std::vector<std::string>{"active"});
    // The count spans all meetings, so it would also catch a speaker stored for the unknown one.
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM speakers"), 1);
    EXPECT_EQ(fixture::transcriptRows(db, m), std::vector<std::string>{"kept@0"});
  }
}

}  // namespace
}  // namespace vorn
