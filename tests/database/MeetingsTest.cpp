// Meeting rows: the list, insertion, and the single-column updates.

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "LibraryFixture.hpp"

namespace vorn {
namespace {

using fixture::searchRows;

// Dereferences the optional that fetchOne returns, so the id must name an existing row. The text
// comes back as stored, "YYYY-MM-DD HH:MM:SS.mmm", a form in which string order is also time
// order.
std::string updatedAt(const AppDatabase& db, const UUID& id) {
  return *db.writer->read([&](Connection& c) { return c.fetchOne<std::string>("SELECT updated_at FROM meetings WHERE id = ?", {id}); });
}

TEST(Meetings, ListIsNewestCreatedFirstThenGreaterIdFirst) {
  AppDatabase db = AppDatabase::inMemory();
  // The two ids differ in their first hex digit, 1 against F, so "greater" means the same whether
  // ids are compared as text or as bytes.
  UUID low = *UUID::parse("10000000-0000-4000-8000-000000000000");
  UUID high = *UUID::parse("F0000000-0000-4000-8000-000000000000");
  // Only the two rows at 5'000 tie, so only there does the id decide; "old" and "new" are placed
  // by their created time alone.
  db.insertMeeting(fixture::meeting("old", 1'000));
  db.insertMeeting(fixture::meeting("tie low", 5'000, low));
  db.insertMeeting(fixture::meeting("tie high", 5'000, high));
  db.insertMeeting(fixture::meeting("new", 9'000));
  std::vector<std::string> titles;
  for (const auto& m : db.fetchAllMeetings()) titles.push_back(m.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"new", "tie high", "tie low", "old"}));
  EXPECT_TRUE(AppDatabase::inMemory().fetchAllMeetings().empty());
}

TEST(Meetings, TitleSearchRowFollowsInsertAndRename) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting untitled = fixture::meeting("", 1'000);
  db.insertMeeting(untitled);
  // Reads afresh at each call, so one lambda can show the search rows after every rename.
  auto rows = [&] { return db.writer->read([&](Connection& c) { return searchRows(c, untitled.id); }); };
  // An empty title has no search row at all, rather than a row with empty text.
  EXPECT_TRUE(rows().empty());

  db.renameMeeting(untitled.id, "Roadmap review");
  std::string id = untitled.id.uuidString();
  // Comparing the whole list also proves that the rename left exactly one row.
  EXPECT_EQ(rows(), std::vector<std::string>{"title|Roadmap review|" + id + "|-"});
  Meeting renamed = db.fetchAllMeetings().at(0);
  EXPECT_EQ(renamed.title, "Roadmap review");
  EXPECT_TRUE(renamed.titleIsCustom);
  EXPECT_TRUE(db.search("roadmap").size() == 1);

  db.renameMeeting(untitled.id, "Budget");
  // The second rename replaces the row: the former title must be gone both from the rows and from
  // the search results.
  EXPECT_EQ(rows(), std::vector<std::string>{"title|Budget|" + id + "|-"});
  EXPECT_TRUE(db.search("roadmap").empty());
  EXPECT_EQ(db.search("budget").size(), 1u);

  // Clearing the title removes its search row, yet the title still counts as custom: the flag
  // records that a rename took place, not that there is text.
  db.renameMeeting(untitled.id, "");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(db.fetchAllMeetings().at(0).title, "");
  EXPECT_TRUE(db.fetchAllMeetings().at(0).titleIsCustom);
}

TEST(Meetings, StateUpdateWritesAllFourColumns) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1'000);
  // Starting from processing fills progress and stage, so the next update shows that columns the
  // new state does not use are set back to NULL.
  m.state = MeetingState::processing{0.5, "Separating speakers"};
  db.insertMeeting(m);
  // The ifnull calls are needed because || with a NULL operand gives NULL for the whole text.
  // There is no WHERE, so this relies on the table holding a single row.
  auto columns = [&] {
    return db.writer->read([&](Connection& c) {
      return c.fetchOne<std::string>(
          "SELECT state_kind || '|' || ifnull(state_progress, '-') || '|' || ifnull(state_stage, '-') || '|' || "
          "ifnull(state_reason, '-') FROM meetings");
    });
  };
  EXPECT_EQ(columns(), "processing|0.5|Separating speakers|-");
  db.updateMeetingState(m.id, MeetingState::done{});
  EXPECT_EQ(columns(), "done|-|-|-");
  db.updateMeetingState(m.id, MeetingState::failed{"No speech"});
  EXPECT_EQ(columns(), "failed|-|-|No speech");
  EXPECT_EQ(db.fetchAllMeetings().at(0).state, MeetingState(MeetingState::failed{"No speech"}));
  // A text comparison: a stamp from this century sorts after the bare "2000".
  EXPECT_GT(updatedAt(db, m.id), "2000");
}

TEST(Meetings, SingleColumnUpdates) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1'000);
  db.insertMeeting(m);
  // Backdating gives a fixed past stamp that a fresh one is sure to exceed, without a sleep
  // between writes.
  db.writer->write([](Connection& c) { c.execute("UPDATE meetings SET updated_at = '2000-01-01 00:00:00.000'"); });
  db.updateMeetingSessionPath(m.id, "/s/1");
  // A negative duration is stored as given and reads back as -5, whereas the negative playback
  // position further down reads back as 0.
  db.updateMeetingDuration(m.id, -5);
  db.updateMeetingLanguage(m.id, TranscriptionLanguage::european);
  Meeting read = db.fetchAllMeetings().at(0);
  EXPECT_EQ(read.sessionPath, "/s/1");
  EXPECT_EQ(read.durationMs, -5);
  EXPECT_EQ(read.language, TranscriptionLanguage::european);
  EXPECT_GT(updatedAt(db, m.id), "2000-01-01 00:00:00.000");

  // The updates above have moved the stamp, so it is set back once more; only then can equality
  // show that playback position leaves it alone.
  db.writer->write([](Connection& c) { c.execute("UPDATE meetings SET updated_at = '2000-01-01 00:00:00.000'"); });
  db.updatePlaybackPosition(-250, m.id);
  EXPECT_EQ(db.playbackPosition(m.id), 0);
  db.updatePlaybackPosition(42'000, m.id);
  EXPECT_EQ(db.playbackPosition(m.id), 42'000);
  EXPECT_EQ(updatedAt(db, m.id), "2000-01-01 00:00:00.000") << "playback position leaves updated_at alone";

  // An id without a row is no error: the read gives 0, and the updates change nothing and do not
  // throw.
  UUID nobody = UUID::random();
  EXPECT_EQ(db.playbackPosition(nobody), 0);
  EXPECT_NO_THROW(db.updateMeetingDuration(nobody, 1));
  EXPECT_NO_THROW(db.renameMeeting(nobody, "ghost"));
  EXPECT_EQ(db.fetchAllMeetings().size(), 1u);
  EXPECT_EQ(db.writer->read([&](Connection& c) { return searchRows(c, nobody); }), std::vector<std::string>{})
      << "renaming a missing meeting left a search row behind";
}

}  // namespace
}  // namespace vorn
