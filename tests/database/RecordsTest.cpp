// Row records: the stored forms, the meeting and action-item conversions, word lists.

#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/MeetingRecord.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/SummaryRecords.hpp"

namespace vorn {
namespace {

Date at(long long msSince1970) { return Date::fromMillisecondsSince1970(msSince1970); }

Meeting sampleMeeting(MeetingState state) {
  // Designated initialisers must follow the order in which the members are declared, so this list
  // depends on the layout of Meeting. The times and the duration have parts below a second, so a
  // loss of milliseconds would break the equality.
  return Meeting{.id = UUID::random(),
                 .title = "Weekly sync",
                 .source = MeetingSource::teams,
                 .state = std::move(state),
                 .startedAt = at(1'717'171'717'123),
                 .createdAt = at(1'717'171'800'456),
                 .durationMs = 3'600'500,
                 .summaryPreview = "preview",
                 .summaryTitle = std::nullopt,
                 .titleIsCustom = true,
                 .language = TranscriptionLanguage::european,
                 .sessionPath = "/sessions/x"};
}

TEST(MeetingRecord, EveryStateRoundTripsThroughTheTable) {
  AppDatabase db = AppDatabase::inMemory();
  // 0.25 has an exact binary form, so the progress can be compared for equality after the round
  // trip.
  const MeetingState states[] = {MeetingState::recording{}, MeetingState::processing{0.25, "Transcribing"},
                                 MeetingState::pendingSummary{}, MeetingState::done{},
                                 MeetingState::failed{"Disk full"}};
  for (const auto& state : states) {
    Meeting meeting = sampleMeeting(state);
    db.insertMeeting(meeting);
    auto all = db.fetchAllMeetings();
    // Looked up by id because the rows of earlier states stay in the table, and all share one
    // created time, so their order depends on random ids.
    auto found = std::find_if(all.begin(), all.end(), [&](const Meeting& m) { return m.id == meeting.id; });
    ASSERT_NE(found, all.end()) << state.caseName();
    EXPECT_EQ(*found, meeting) << state.caseName();
  }
}

TEST(MeetingRecord, StoredFormsAreTextUTCAndIntegers) {
  // Tokyo is nine hours ahead of UTC, so a time written as local time would read 2024-06-01
  // 01:08:37 instead of 2024-05-31 16:08:37.
  setenv("TZ", "Asia/Tokyo", 1);
  AppDatabase db = AppDatabase::inMemory();
  Meeting meeting = sampleMeeting(MeetingState::processing{0.5, "Stage"});
  meeting.summaryPreview = std::nullopt;
  db.insertMeeting(meeting);
  // Reset before the checks, because an ASSERT that fails would leave early and later tests would
  // still run in that time zone.
  unsetenv("TZ");
  db.writer->read([&](Connection& c) {
    // typeof next to the value shows the storage class as well: "integer1" is the integer 1, where
    // a text would give "text1".
    Statement s = c.prepare(
        "SELECT id, started_at, created_at, typeof(title_is_custom) || title_is_custom, typeof(summary_preview), "
        "last_played_ms, state_progress, state_stage, typeof(state_reason) FROM meetings");
    // ASSERT_TRUE leaves only the lambda, and it compiles only where the function returns void.
    ASSERT_TRUE(s.step());
    Row r = s.row();
    EXPECT_EQ(r.at<std::string>(0), meeting.id.uuidString());
    EXPECT_EQ(r.at<std::string>(1), "2024-05-31 16:08:37.123");
    EXPECT_EQ(r.at<std::string>(2), "2024-05-31 16:10:00.456");
    EXPECT_EQ(r.at<std::string>(3), "integer1");
    EXPECT_EQ(r.at<std::string>(4), "null");
    // The meeting sets no playback position, so a new row is expected to start at 0.
    EXPECT_EQ(r.at<std::int64_t>(5), 0);
    EXPECT_EQ(r.at<double>(6), 0.5);
    EXPECT_EQ(r.at<std::string>(7), "Stage");
    EXPECT_EQ(r.at<std::string>(8), "null");
  });
}

TEST(MeetingRecord, StateColumns) {
  using C = MeetingRecord::StateColumns;
  // The four parts are kind, progress, stage and reason. What a state does not have comes out as
  // an empty optional, never as 0 or an empty text.
  EXPECT_EQ(MeetingRecord::stateColumns(MeetingState::recording{}), (C{"recording", {}, {}, {}}));
  EXPECT_EQ(MeetingRecord::stateColumns(MeetingState::processing{0.5, "s"}), (C{"processing", 0.5, "s", {}}));
  EXPECT_EQ(MeetingRecord::stateColumns(MeetingState::pendingSummary{}), (C{"pendingSummary", {}, {}, {}}));
  EXPECT_EQ(MeetingRecord::stateColumns(MeetingState::done{}), (C{"done", {}, {}, {}}));
  EXPECT_EQ(MeetingRecord::stateColumns(MeetingState::failed{"r"}), (C{"failed", {}, {}, "r"}));
}

// Reads one meetings row written with the given column texts (SQL literals).
Meeting readRow(const std::string& id, const std::string& source, const std::string& language,
                const std::string& kind, const std::string& progress, const std::string& stage,
                const std::string& reason) {
  // The arguments are pasted into the statement as SQL, so a caller can pass NULL as well as a
  // quoted text. Each call has its own database, which is why the row is the only one.
  AppDatabase db = AppDatabase::inMemory();
  db.writer->write([&](Connection& c) {
    c.execute("INSERT INTO meetings (id, title, source, state_kind, state_progress, state_stage, state_reason, "
              "started_at, duration_ms, language, created_at, updated_at) VALUES (" +
              id + ", 't', " + source + ", " + kind + ", " + progress + ", " + stage + ", " + reason +
              ", '2024-01-01 00:00:00.000', 0, " + language + ", '2024-01-01 00:00:00.000', '2024-01-01 00:00:00.000')");
  });
  return db.fetchAllMeetings().at(0);
}

TEST(MeetingRecord, ReadingFallsBackInsteadOfFailing) {
  const std::string id = "'3A074B9A-0000-4000-8000-000000000001'";
  // Kinds match by exact spelling, and an unknown one reads as done: 'Done', '' and even
  // 'Processing' with progress and stage. Missing values get defaults: a failed row with a NULL
  // reason reads "Processing failed", while an empty reason stays empty, and processing without
  // values becomes 0 and "". Columns that belong to another state are ignored. Source is just as
  // strict: 'Zoom' is unknown and becomes manual, and the language 'en' becomes chineseMixed.
  struct Case {
    const char* name;
    std::string source, language, kind, progress, stage, reason;
    MeetingSource wantSource;
    TranscriptionLanguage wantLanguage;
    MeetingState wantState;
  } cases[] = {
      {"failed without reason", "'zoom'", "'english'", "'failed'", "NULL", "NULL", "NULL", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::failed{"Processing failed"}},
      {"failed with empty reason", "'zoom'", "'english'", "'failed'", "0.5", "'x'", "''", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::failed{""}},
      {"done", "'zoom'", "'english'", "'done'", "NULL", "NULL", "'r'", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::done{}},
      {"capitalised Done", "'zoom'", "'english'", "'Done'", "NULL", "NULL", "NULL", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::done{}},
      {"empty kind", "'zoom'", "'english'", "''", "NULL", "NULL", "NULL", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::done{}},
      {"capitalised Processing", "'zoom'", "'english'", "'Processing'", "0.5", "'s'", "NULL", MeetingSource::zoom,
       TranscriptionLanguage::english, MeetingState::done{}},
      {"processing without values", "'zoom'", "'english'", "'processing'", "NULL", "NULL", "'r'",
       MeetingSource::zoom, TranscriptionLanguage::english, MeetingState::processing{0, ""}},
      {"unknown source and language", "'Zoom'", "'en'", "'recording'", "NULL", "NULL", "NULL",
       MeetingSource::manual, TranscriptionLanguage::chineseMixed, MeetingState::recording{}},
      {"pending summary", "'imported'", "'european'", "'pendingSummary'", "NULL", "NULL", "NULL",
       MeetingSource::imported, TranscriptionLanguage::european, MeetingState::pendingSummary{}},
  };
  for (const auto& c : cases) {
    Meeting m = readRow(id, c.source, c.language, c.kind, c.progress, c.stage, c.reason);
    EXPECT_EQ(m.id.uuidString(), "3A074B9A-0000-4000-8000-000000000001") << c.name;
    EXPECT_EQ(m.source, c.wantSource) << c.name;
    EXPECT_EQ(m.language, c.wantLanguage) << c.name;
    EXPECT_EQ(m.state, c.wantState) << c.name;
  }
  // The same text is read twice on purpose. Since the id differs each time, an id from one read
  // cannot be used to find such a row later.
  Meeting a = readRow("'not-a-uuid'", "'zoom'", "'english'", "'done'", "NULL", "NULL", "NULL");
  Meeting b = readRow("'not-a-uuid'", "'zoom'", "'english'", "'done'", "NULL", "NULL", "NULL");
  EXPECT_NE(a.id, b.id) << "an unreadable id gives a new random id at every read";
}

TEST(MeetingRecord, MistypedRequiredColumnFailsTheFetch) {
  AppDatabase db = AppDatabase::inMemory();
  db.insertMeeting(sampleMeeting(MeetingState::done{}));
  // SQLite keeps a text that is no number as text even in a numeric column, so the update succeeds
  // and the wrong type shows only when the row is decoded. One such row makes the whole fetch
  // throw, unlike the fallbacks for state, source and language.
  db.writer->write([](Connection& c) { c.execute("UPDATE meetings SET title_is_custom = 'yes'"); });
  EXPECT_THROW(db.fetchAllMeetings(), RowDecodingError);
}

TEST(MeetingRecord, DuplicateInsertFailsAndKeepsTheFirstRow) {
  AppDatabase db = AppDatabase::inMemory();
  Meeting first = sampleMeeting(MeetingState::done{});
  db.insertMeeting(first);
  Meeting second = first;
  // A different title makes it possible to tell which of the two rows was kept.
  second.title = "Other";
  try {
    db.insertMeeting(second);
    FAIL() << "duplicate id inserted";
  } catch (const DatabaseError& e) {
    // The extended code tells a primary key clash apart from other constraint failures.
    EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_PRIMARYKEY);
  }
  EXPECT_EQ(db.fetchAllMeetings(), std::vector<Meeting>{first});
  // The failed insert must leave no search entry of its own: both search tables still hold just
  // the row of the first meeting.
  EXPECT_EQ(db.writer->read([](Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM search_ref"); }), 1);
  EXPECT_EQ(db.writer->read([](Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM search_index"); }),
            1);
}

ActionItemRecord itemRecord(std::string id, std::optional<std::string> speaker, std::optional<std::int64_t> start,
                            std::optional<std::int64_t> end) {
  // Only the fields whose conversion can fail or depend on each other are parameters. The meeting
  // id need not be a UUID here, because the action item does not carry it.
  return ActionItemRecord{.id = std::move(id),
                          .meetingId = "M",
                          .seq = 0,
                          .text = "Send the deck",
                          .assignee = "Li",
                          .due = "Friday",
                          .sourceSpeakerId = std::move(speaker),
                          .done = true,
                          .evidenceStartMs = start,
                          .evidenceEndMs = end,
                          .sourceGenerationId = std::nullopt,
                          .createdAt = at(0)};
}

TEST(ActionItemRecord, Conversion) {
  UUID id = UUID::random(), speaker = UUID::random();
  ActionItem full = itemRecord(id.uuidString(), speaker.uuidString(), 500, 900).actionItem();
  EXPECT_EQ(full, (ActionItem{id, "Send the deck", "Li", "Friday", speaker, true, EvidenceRef{500, 900}}));

  // Evidence needs both ends, so a start of 500 without an end gives none. An unreadable speaker
  // id is dropped instead of being replaced.
  ActionItem half = itemRecord(id.uuidString(), "speaker?", 500, std::nullopt).actionItem();
  EXPECT_EQ(half.evidence, std::nullopt);
  EXPECT_EQ(half.sourceSpeakerID, std::nullopt);

  ActionItemRecord bad = itemRecord("item?", std::nullopt, std::nullopt, 9);
  // The item's own id cannot be missing, so an unreadable one is replaced by a new random id at
  // each conversion.
  EXPECT_NE(bad.actionItem().id, bad.actionItem().id);
  EXPECT_EQ(bad.actionItem().evidence, std::nullopt);
}

std::string text(const Blob& b) { return std::string(b.begin(), b.end()); }

TEST(StoredWordList, WritesCompactJSONAndNullWithoutWords) {
  std::vector<Word> words{{UUID::random(), "Hi \"there\"", 0, 450, 0.5}, {UUID::random(), "你好", 450, 900, 1}};
  auto stored = StoredWordList::columnValue(words);
  ASSERT_TRUE(stored);
  // Word ids are not stored. The keys come in a fixed order without blanks, quotes are escaped,
  // other scripts stay as plain UTF-8, and a whole number is written as 1, not 1.0.
  EXPECT_EQ(text(*stored), R"({"v":1,"w":[{"t":"Hi \"there\"","s":0,"e":450,"c":0.5},{"t":"你好","s":450,"e":900,"c":1}]})");
  EXPECT_EQ(StoredWordList::columnValue({}), std::nullopt);
  // JSON has no NaN, so one such confidence makes the whole list unstorable, and not just its own
  // word.
  words[1].confidence = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(StoredWordList::columnValue(words), std::nullopt);
}

TEST(StoredWordList, Reading) {
  // Key order and unknown keys do not matter, and a version of 2 is accepted, but the version has
  // to be there and be an integer. One word without a confidence or with a start of 0.5 rejects
  // the whole list. An empty array is a valid list without words, which differs from no list.
  struct Case {
    const char* json;
    std::optional<std::vector<std::string>> texts;
  } cases[] = {
      {R"({"v":1,"w":[{"t":"a","s":0,"e":1,"c":0.9},{"t":"b","s":1,"e":2,"c":1}]})", std::vector<std::string>{"a", "b"}},
      {R"({"w":[{"c":1,"e":1,"s":0,"t":"a","x":true}],"v":2,"extra":0})", std::vector<std::string>{"a"}},
      {R"({"v":1,"w":[]})", std::vector<std::string>{}},
      {R"({"v":1,"w":[{"t":"a","s":0,"e":1,"c":1},{"t":"b","s":1,"e":2}]})", std::nullopt},
      {R"({"w":[{"t":"a","s":0,"e":1,"c":1}]})", std::nullopt},
      {R"({"v":1.5,"w":[]})", std::nullopt},
      {R"({"v":1,"w":[{"t":"a","s":0.5,"e":1,"c":1}]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto words = StoredWordList::words(c.json);
    // Must stop the test on a mismatch, because the texts of both sides are dereferenced below.
    ASSERT_EQ(words.has_value(), c.texts.has_value()) << c.json;
    if (!words) continue;
    std::vector<std::string> texts;
    for (const auto& w : *words) texts.push_back(w.text);
    EXPECT_EQ(texts, *c.texts) << c.json;
  }
  // Start, end and confidence all differ, so a mix-up of the fields would be seen.
  auto first = StoredWordList::words(R"({"v":1,"w":[{"t":"a","s":3,"e":4,"c":0.25}]})");
  auto second = StoredWordList::words(R"({"v":1,"w":[{"t":"a","s":3,"e":4,"c":0.25}]})");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)[0].startMs, 3);
  EXPECT_EQ((*first)[0].endMs, 4);
  EXPECT_EQ((*first)[0].confidence, 0.25);
  EXPECT_NE((*first)[0].id, (*second)[0].id) << "each load gives the words new ids";
}

// The fast reading of the canonical form must agree with the full decoder wherever it
// answers, and leave everything else to it.
TEST(StoredWordList, CanonicalReadingAgreesWithTheDecoder) {
  // Leaves out the ids, which are new at each reading. A missing list and an empty one look alike
  // in this form, so presence is checked separately where it matters.
  auto plain = [](const std::optional<std::vector<Word>>& words) {
    std::vector<std::string> out;
    for (const auto& w : words.value_or(std::vector<Word>{}))
      out.push_back(w.text + "/" + std::to_string(w.startMs) + "/" + std::to_string(w.endMs) + "/" +
                    std::to_string(w.confidence));
    return out;
  };
  // 9'007'199'254'740'993 is 2^53 + 1, which a double cannot hold, so a reading that went through
  // double would end in 992. The last list has quotes and a line break, which JSON must escape.
  std::vector<std::vector<Word>> lists{
      {{UUID(), "plain", 0, 1, 0.5}},
      {{UUID(), "会议", -5, 9'007'199'254'740'993, 1e-7}, {UUID(), "Ünïcödé😀", 3, 4, 1e21}},
      {{UUID(), "", 0, 0, 0}, {UUID(), "say \"hi\"\n", 1, 2, -0.25}},
  };
  for (const auto& list : lists) {
    auto bytes = StoredWordList::columnValue(list);
    ASSERT_TRUE(bytes);
    std::string json = text(*bytes);
    auto fast = detail::wordsFromCanonicalForm(json);
    // The writer uses a backslash only for escapes. The fast reading declines such a text and
    // leaves it to the full decoder, so it must answer exactly when there is none.
    bool escaped = json.find('\\') != std::string::npos;
    EXPECT_EQ(fast.has_value(), !escaped) << json;
    EXPECT_EQ(plain(StoredWordList::words(json)), plain(list)) << json;
    if (fast) {
      EXPECT_EQ(plain(fast), plain(list)) << json;
    }
  }
  // Each text departs from the written form. The first two are still valid lists that the full
  // decoder reads; the rest are refused by both readings. The checks below go by position, so the
  // order matters.
  const char* elsewhere[] = {
      R"({"v":1,"w":[{"t":"a","s":0,"e":1,"c":1}],"x":1})",   // extra key
      R"({ "v":1,"w":[]})",                                   // white space
      R"({"v":01,"w":[]})",                                   // not JSON
      R"({"v":1,"w":[{"t":"a","s":0,"e":1,"c":1.}]})",        // not JSON
      R"({"v":1,"w":[{"t":"a","s":0,"e":1,"c":NaN}]})",       // not JSON
      R"({"v":1,"w":[{"t":"a","s":1e3,"e":1,"c":1}]})",       // not an integer
      "{\"v\":1,\"w\":[{\"t\":\"\xff\",\"s\":0,\"e\":1,\"c\":1}]}",  // invalid UTF-8
      R"({"v":99999999999999999999,"w":[]})",                 // too large
  };
  for (const char* json : elsewhere) {
    EXPECT_FALSE(detail::wordsFromCanonicalForm(json)) << json;
  }
  // The extra key stops the fast reading only; the decoder ignores it and finds the word.
  EXPECT_EQ(plain(StoredWordList::words(elsewhere[0])), (std::vector<std::string>{"a/0/1/1.000000"}));
  EXPECT_EQ(plain(StoredWordList::words(elsewhere[1])), std::vector<std::string>{});
  // Covers indices 2 to 7, so the bound has to follow when a text is added. The last one fails
  // because its version is beyond the 64-bit range, which ends near 9.2e18.
  for (int i = 2; i < 8; ++i) EXPECT_FALSE(StoredWordList::words(elsewhere[i])) << elsewhere[i];
}

}  // namespace
}  // namespace vorn
