// The library backup document, byte for byte.

#include <cmath>

#include <gtest/gtest.h>

#include "Database/BackupExporter.hpp"
#include "Database/DatabaseError.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

// For well-formed literals only: the parse result is dereferenced without a check.
UUID id(const char* text) { return *UUID::parse(text); }

// Takes the database's date format with milliseconds and, like id, expects text that parses.
Date iso(const char* text) { return *parseDatabaseDate(text); }

// Meeting A: a session path with slashes, a transcript (one deleted, revised line), a
// summary, a board and an item. Meeting B, older: nothing but its row.
AppDatabase twoMeetingLibrary() {
  AppDatabase db = AppDatabase::inMemory();
  Meeting a{.id = id("AAAAAAAA-0000-4000-8000-000000000001"),
            .title = "Weekly / sync",
            .source = MeetingSource::zoom,
            .state = MeetingState::done{},
            .startedAt = iso("2025-03-01 08:00:00.000"),
            .createdAt = iso("2025-03-01 08:30:00.250"),
            .durationMs = 60'000,
            .language = TranscriptionLanguage::english,
            .sessionPath = "/lib/sessions/A/audio"};
  Meeting b{.id = id("BBBBBBBB-0000-4000-8000-000000000002"),
            .title = "周会",
            .source = MeetingSource::manual,
            .state = MeetingState::failed{"disk full"},
            .startedAt = iso("2025-02-01 00:00:00.000"),
            .createdAt = iso("2025-02-01 00:00:00.000"),
            .durationMs = 0};
  // The older meeting goes in first although the document lists it last, so the order there cannot
  // come from insertion.
  db.insertMeeting(b);
  db.insertMeeting(a);
  const std::string m = a.id.uuidString();
  db.writer->write([&](Connection& c) {
    // The speaker and the generation are written before the utterance that names their ids.
    c.insert(SpeakerRecord{"55555555-0000-4000-8000-000000000001", m, "Li", false, 1, 0, std::nullopt, std::nullopt});
    c.insert(GenerationRecord{"66666666-0000-4000-8000-000000000001", m, std::nullopt, "active", fixture::at(0)});
    c.insert(UtteranceRecord{.id = "11111111-0000-4000-8000-000000000001",
                             .generationId = "66666666-0000-4000-8000-000000000001",
                             .seq = 0,
                             .speakerId = "55555555-0000-4000-8000-000000000001",
                             .startMs = 0,
                             .endMs = 1500,
                             .rawText = "你好",
                             .asrConfidence = 0.5,
                             .lang = "zh",
                             .langConfidence = std::nullopt,
                             .provisional = false,
                             .echoOf = std::nullopt,
                             .deletedAt = iso("2025-03-02 10:00:00.999"),
                             .words = std::nullopt});
    // The revision becomes editedText in the document, while rawText keeps the original 你好.
    fixture::insertRevision(c, "11111111-0000-4000-8000-000000000001", "Hello", 5);
  });
  // The headline and overview show up twice in the export: inside doc, and as summaryTitle and
  // summaryPreview of the meeting.
  db.saveDoc(SummaryDoc{.headline = "Headline", .overview = "Overview"},
             {ActionItem{.id = id("CCCCCCCC-0000-4000-8000-000000000001"),
                         .text = "Send notes",
                         .evidence = EvidenceRef{0, 1500}}},
             a.id, std::nullopt);
  // An empty board is still a board and is exported with an empty block list. Meeting B has none,
  // so its entry lacks the key.
  db.saveBoard(SummaryBoard{}, a.id, std::nullopt);
  return db;
}

TEST(Backup, TwoMeetingLibraryByteForByte) {
  AppDatabase db = twoMeetingLibrary();
  // The pieces join into one line of JSON. Keys are in alphabetical order, slashes are escaped,
  // and optional values that are not set are left out, except that missing words become an empty
  // list. Dates lose their fraction without rounding: the deletion at 10:00:00.999 is written as
  // 10:00:00Z.
  const std::string expected =
      R"({"exportedAt":"2025-03-03T12:00:00Z","format":"vorn-backup","meetings":[)"
      R"({"actionItems":[{"done":false,"evidence":{"endMs":1500,"startMs":0},)"
      R"("id":"CCCCCCCC-0000-4000-8000-000000000001","text":"Send notes"}],)"
      R"("board":{"blocks":[]},)"
      R"("doc":{"decisions":[],"glossary":[],"headline":"Headline","openQuestions":[],"overview":"Overview",)"
      R"("takeaways":[],"topics":[]},)"
      R"("meeting":{"createdAt":"2025-03-01T08:30:00Z","durationMs":60000,)"
      R"("id":"AAAAAAAA-0000-4000-8000-000000000001","language":"english",)"
      R"("sessionPath":"\/lib\/sessions\/A\/audio","source":"zoom","startedAt":"2025-03-01T08:00:00Z",)"
      R"("state":{"done":{}},"summaryPreview":"Overview","summaryTitle":"Headline","title":"Weekly \/ sync",)"
      R"("titleIsCustom":false},)"
      R"("transcript":{"speakers":[{"colorIndex":1,"id":"55555555-0000-4000-8000-000000000001","isMe":false,)"
      R"("name":"Li","speakerIndex":0}],"utterances":[{"asrConfidence":0.5,"deletedAt":"2025-03-02T10:00:00Z",)"
      R"("editedText":"Hello","endMs":1500,"id":"11111111-0000-4000-8000-000000000001","lang":"zh",)"
      R"("rawText":"你好","speakerID":"55555555-0000-4000-8000-000000000001","startMs":0,"words":[]}]}},)"
      R"({"actionItems":[],"meeting":{"createdAt":"2025-02-01T00:00:00Z","durationMs":0,)"
      R"("id":"BBBBBBBB-0000-4000-8000-000000000002","language":"chineseMixed","source":"manual",)"
      R"("startedAt":"2025-02-01T00:00:00Z","state":{"failed":{"reason":"disk full"}},"title":"周会",)"
      R"("titleIsCustom":false}}],"version":2})";
  // The export time is passed in, which keeps the bytes repeatable. Its .750 is cut off too.
  EXPECT_EQ(BackupExporter::exportFrom(db, iso("2025-03-03 12:00:00.750")), expected);

  auto back = BackupExporter::decode(expected);
  ASSERT_EQ(back.meetings.size(), 2u);
  ASSERT_TRUE(back.meetings[0].transcript.has_value());
  EXPECT_EQ(back.meetings[0].transcript->utterances.at(0).editedText, "Hello");
  // The milliseconds are not in the document, so decoding gives back the whole second and not the
  // stored .999.
  EXPECT_EQ(back.meetings[0].transcript->utterances.at(0).deletedAt, iso("2025-03-02 10:00:00.000"));
  EXPECT_FALSE(back.meetings[1].doc.has_value());
}

TEST(Backup, EmptyLibraryAndUnreadableBoard) {
  AppDatabase db = AppDatabase::inMemory();
  EXPECT_EQ(BackupExporter::exportFrom(db, iso("2025-01-01 00:00:00.000")),
            R"({"exportedAt":"2025-01-01T00:00:00Z","format":"vorn-backup","meetings":[],"version":2})");

  Meeting m = fixture::meeting("m", 1'000);
  db.insertMeeting(m);
  // Stored as a raw record, because saving a SummaryBoard would not produce text that fails to
  // parse.
  db.writer->write([&](Connection& c) { c.insert(fixture::artifact(m.id, ArtifactRecord::Kind::board, "{not json")); });
  const std::string bytes = BackupExporter::exportFrom(db, iso("2025-01-01 00:00:00.000"));
  // The broken board costs only its own key. The meeting is still exported, with nothing between
  // its action items and its row.
  EXPECT_EQ(bytes.find("\"board\""), std::string::npos);
  EXPECT_NE(bytes.find(R"({"actionItems":[],"meeting":{)"), std::string::npos);
}

TEST(Backup, NonFiniteNumberFailsTheWholeExport) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting m = fixture::meeting("m", 1'000);
  // JSON has no form for infinity. The insert accepts the value, so the failure must come from the
  // export.
  m.state = MeetingState::processing{INFINITY, "Transcribing"};
  db.insertMeeting(m);
  EXPECT_THROW(BackupExporter::exportFrom(db, Date::now()), JSONEncodingError);
}

// A read that fails on the last meeting ends the export with that error: no document made
// of the records gathered so far.
TEST(Backup, AReadErrorOnTheLastMeetingYieldsNoDocument) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting newer = fixture::meeting("newer", 2'000);
  Meeting older = fixture::meeting("older", 1'000);
  db.insertMeeting(newer);
  db.insertMeeting(older);
  db.writer->write([&](Connection& c) {
    // Raw SQL puts a created_at that is not a date into the row, which fails when it is decoded.
    // It belongs to the older meeting, which is exported last, after the newer one has been read
    // without trouble.
    c.execute("INSERT INTO action_items (id, meeting_id, seq, text, done, created_at) VALUES (?, ?, 0, 'x', 0, 'soon')",
              {UUID::random(), older.id});
  });
  EXPECT_THROW(BackupExporter::exportFrom(db, Date::now()), RowDecodingError);
}

}  // namespace
}  // namespace vorn
