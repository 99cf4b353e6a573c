// The library schema after all ten migrations, and what the migrations do to old data.

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/DatabaseQueue.hpp"
#include "SchemaDump.hpp"

namespace vorn {
namespace {

// table → its columns ("name TYPE [NOT NULL] [DEFAULT x] [PK]"), references
// ("column → table(column) ON DELETE action") and indexes ("name(columns)", unique ones
// marked), exactly as PRAGMA table_info, foreign_key_list and index_list report them.
const std::map<std::string, std::string> kExpected = {
    {"meetings",
     "id TEXT PK | title TEXT NOT NULL | source TEXT NOT NULL | state_kind TEXT NOT NULL | state_progress DOUBLE | "
     "state_stage TEXT | state_reason TEXT | started_at DATETIME NOT NULL | duration_ms INTEGER NOT NULL | "
     "summary_preview TEXT | language TEXT NOT NULL | session_path TEXT | created_at DATETIME NOT NULL | "
     "updated_at DATETIME NOT NULL | summary_title TEXT | title_is_custom BOOLEAN NOT NULL DEFAULT 0 | "
     "last_played_ms INTEGER NOT NULL DEFAULT 0"},
    {"media_tracks",
     "id TEXT PK | meeting_id TEXT NOT NULL | kind TEXT NOT NULL | sample_rate INTEGER NOT NULL | "
     "relative_path TEXT NOT NULL | created_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || index_media_tracks_on_meeting_id(meeting_id)"},
    {"audio_segments",
     "id INTEGER PK | track_id TEXT NOT NULL | seq INTEGER NOT NULL | file_name TEXT NOT NULL | "
     "start_sample INTEGER NOT NULL | sample_count INTEGER NOT NULL | sealed BOOLEAN NOT NULL DEFAULT 0"
     " || track_id → media_tracks(id) ON DELETE CASCADE"
     " || index_audio_segments_on_track_id_seq(track_id, seq)"},
    {"track_clock_anchors",
     "id INTEGER PK | track_id TEXT NOT NULL | sample_index INTEGER NOT NULL | host_time_ns INTEGER NOT NULL"
     " || track_id → media_tracks(id) ON DELETE CASCADE"
     " || index_track_clock_anchors_on_track_id(track_id)"},
    {"discontinuities",
     "id INTEGER PK | track_id TEXT NOT NULL | kind TEXT NOT NULL | sample_index INTEGER NOT NULL | "
     "wall_gap_ms INTEGER NOT NULL"
     " || track_id → media_tracks(id) ON DELETE CASCADE"
     " || index_discontinuities_on_track_id(track_id)"},
    {"speakers",
     "id TEXT PK | meeting_id TEXT NOT NULL | name TEXT NOT NULL | is_me BOOLEAN NOT NULL DEFAULT 0 | "
     "color_index INTEGER NOT NULL DEFAULT 1 | speaker_index INTEGER | voiceprint_id TEXT | "
     "candidate_voiceprint_id TEXT"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || idx_speakers_voiceprint(voiceprint_id), index_speakers_on_meeting_id(meeting_id)"},
    {"generations",
     "id TEXT PK | meeting_id TEXT NOT NULL | run_id TEXT | status TEXT NOT NULL | created_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || index_generations_on_meeting_id_status(meeting_id, status)"},
    {"vad_segments",
     "id INTEGER PK | generation_id TEXT NOT NULL | track TEXT NOT NULL DEFAULT 'mixed' | "
     "start_ms INTEGER NOT NULL | end_ms INTEGER NOT NULL"
     " || generation_id → generations(id) ON DELETE CASCADE"
     " || index_vad_segments_on_generation_id(generation_id)"},
    {"utterances",
     "id TEXT PK | generation_id TEXT NOT NULL | seq INTEGER NOT NULL | speaker_id TEXT NOT NULL | "
     "start_ms INTEGER NOT NULL | end_ms INTEGER NOT NULL | raw_text TEXT NOT NULL | "
     "asr_confidence DOUBLE NOT NULL DEFAULT 1.0 | lang TEXT | lang_confidence DOUBLE | "
     "provisional BOOLEAN NOT NULL DEFAULT 0 | echo_of TEXT | words BLOB | deleted_at DATETIME"
     " || generation_id → generations(id) ON DELETE CASCADE, speaker_id → speakers(id) ON DELETE NO ACTION"
     " || index_utterances_on_generation_id_seq(generation_id, seq)"},
    {"lexicon_entries",
     "id INTEGER PK | surface TEXT NOT NULL | reading TEXT | lang TEXT NOT NULL | source TEXT NOT NULL | "
     "scope TEXT NOT NULL | starred INTEGER NOT NULL DEFAULT 0 | hit_count INTEGER NOT NULL DEFAULT 0 | "
     "last_hit_at INTEGER | created_at INTEGER NOT NULL | updated_at INTEGER NOT NULL"},
    {"lexicon_aliases",
     "entry_id INTEGER NOT NULL | alias TEXT NOT NULL | status TEXT NOT NULL | seen_count INTEGER NOT NULL DEFAULT 1"
     " || entry_id → lexicon_entries(id) ON DELETE CASCADE"
     " || sqlite_autoindex_lexicon_aliases_1 UNIQUE(entry_id, alias)"},
    {"content_revisions",
     "id TEXT PK | utterance_id TEXT NOT NULL | generation_id TEXT NOT NULL | display_text TEXT NOT NULL | "
     "origin TEXT NOT NULL DEFAULT 'user' | lexicon_entry_id INTEGER | created_at DATETIME NOT NULL"
     " || generation_id → generations(id) ON DELETE CASCADE, lexicon_entry_id → lexicon_entries(id) ON DELETE "
     "SET NULL, utterance_id → utterances(id) ON DELETE CASCADE"
     " || index_content_revisions_on_utterance_id(utterance_id)"},
    {"artifacts",
     "id TEXT PK | meeting_id TEXT NOT NULL | kind TEXT NOT NULL | source_generation_id TEXT | "
     "body_json TEXT NOT NULL | created_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || index_artifacts_on_meeting_id_kind(meeting_id, kind)"},
    {"action_items",
     "id TEXT PK | meeting_id TEXT NOT NULL | seq INTEGER NOT NULL | text TEXT NOT NULL | assignee TEXT | due TEXT | "
     "source_speaker_id TEXT | done BOOLEAN NOT NULL DEFAULT 0 | evidence_start_ms INTEGER | "
     "evidence_end_ms INTEGER | source_generation_id TEXT | created_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || index_action_items_on_meeting_id(meeting_id)"},
    {"processing_runs",
     "id TEXT PK | meeting_id TEXT NOT NULL | kind TEXT NOT NULL | input_hash TEXT | model_versions_json TEXT | "
     "prompt_version TEXT | status TEXT NOT NULL | error TEXT | created_at DATETIME NOT NULL | "
     "updated_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE CASCADE"
     " || index_processing_runs_on_meeting_id(meeting_id)"},
    {"import_jobs",
     "id TEXT PK | source_path TEXT NOT NULL | status TEXT NOT NULL | progress DOUBLE NOT NULL DEFAULT 0 | "
     "error TEXT | meeting_id TEXT | created_at DATETIME NOT NULL"
     " || meeting_id → meetings(id) ON DELETE SET NULL"},
    {"model_packages",
     "id TEXT PK | version TEXT | status TEXT NOT NULL | bytes_total INTEGER | bytes_done INTEGER | "
     "installed_at DATETIME"},
    {"deletion_intents", "id TEXT PK | session_path TEXT | created_at DATETIME NOT NULL"},
    {"search_index", "text | kind | meeting_id | ref_id | time_ms"},
    {"search_ref",
     "fts_rowid INTEGER PK | kind TEXT NOT NULL | meeting_id TEXT NOT NULL | ref_id TEXT NOT NULL"
     " || idx_search_ref_meeting(meeting_id), idx_search_ref_ref(ref_id, kind)"},
    {"schema_migrations", "identifier TEXT NOT NULL PK"},
};

// Compares both ways: the loop finds designed tables that are missing or different, and the size
// check after it finds tables the design does not name. A migration that changes a column,
// default, reference or index must change kExpected too, down to the column order.
TEST(LibrarySchema, EqualsTheDesignAfterAllMigrations) {
  // The migrations alone: opening a library adds one index beside them (AppDatabaseTest).
  auto queue = DatabaseQueue::inMemory(AppDatabase::configuration());
  AppDatabase::migrator().migrate(*queue);
  auto dump = queue->read([](Connection& c) { return dumpSchema(c); });
  for (const auto& [table, expected] : kExpected) {
    auto it = dump.tables.find(table);
    // Has to stop the test here, because the next line dereferences the iterator and a missing
    // table would make that end().
    ASSERT_NE(it, dump.tables.end()) << table;
    EXPECT_EQ(it->second, expected) << table;
  }
  EXPECT_EQ(dump.tables.size(), kExpected.size()) << "tables beyond the design";
  // The table report has no mark for AUTOINCREMENT, so these tables are checked on their own. The
  // comparison is ordered, and dumpSchema collects them in name order, so a new entry belongs at
  // its alphabetical place.
  EXPECT_EQ(dump.autoincrementTables,
            (std::vector<std::string>{"audio_segments", "discontinuities", "lexicon_entries", "track_clock_anchors",
                                      "vad_segments"}));
  // Equals the named indexes in kExpected: speakers and search_ref have two each, and eleven other
  // tables have one. The automatic index of lexicon_aliases comes from a UNIQUE constraint and is
  // not counted. An added index therefore changes both this number and its table's entry.
  EXPECT_EQ(dump.namedIndexCount, 15);
}

// Checks what the schema dump cannot show: the FTS5 options of the search table. The dump sees
// just its bare column names, since FTS5 columns carry no types, and its shadow tables are
// filtered out.
TEST(LibrarySchema, SearchTableUsesTheTokenizerWithSecureDelete) {
  AppDatabase db = AppDatabase::inMemory();
  db.writer->read([](Connection& c) {
    // SQLite keeps the text of the CREATE statement as it was written, so even a change of spacing
    // or line breaks in the migration fails here.
    EXPECT_EQ(c.fetchOne<std::string>("SELECT sql FROM sqlite_master WHERE name = 'search_index'"),
              "CREATE VIRTUAL TABLE search_index USING fts5(\n  text,\n  kind UNINDEXED,\n  meeting_id UNINDEXED,\n"
              "  ref_id UNINDEXED,\n  time_ms UNINDEXED,\n  tokenize = 'vorn_unigram'\n)");
    // FTS5 stores its persistent options as key and value rows in this shadow table. With
    // secure-delete on, deleting a row removes its entries from the index at once instead of
    // leaving them behind until a later merge.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT v FROM search_index_config WHERE k = 'secure-delete'"), 1);
  });
  // Only the text is indexed: a word that appears only in an unindexed column is not found.
  db.writer->write([](Connection& c) {
    c.execute("INSERT INTO search_index(text, kind, meeting_id, ref_id, time_ms) VALUES ('hello', 'title', 'M', 'R', 5)");
    // The row has "title" as its kind and "hello" as its text, so this count would be 1 if kind
    // were indexed.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH 'title'"), 0);
    // An UNINDEXED column is still stored, so a row found through its text gives back its time,
    // here 5.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT time_ms FROM search_index WHERE search_index MATCH 'hello'"), 5);
  });
}

// A small library: one meeting with a speaker, generation, utterance, revision, artifact,
// action item, lexicon entry with an alias, and a search row.
void insertFixture(Connection& c) {
  // Parents come before their children because the references are checked as each statement ends.
  // The aliases and the revision name lexicon entry 1, the id the first insert into an empty table
  // gets, so the fixture needs a fresh library. The last two statements belong together:
  // last_insert_rowid() must still be the rowid of the search_index row just added, and an insert
  // between them would break that link.
  c.execute(R"sql(
    INSERT INTO meetings (id, title, source, state_kind, started_at, duration_ms, language, created_at, updated_at)
      VALUES ('M', 't', 'zoom', 'done', '2024-01-01 00:00:00.000', 0, 'english', '2024-01-01 00:00:00.000',
              '2024-01-01 00:00:00.000');
    INSERT INTO speakers (id, meeting_id, name) VALUES ('S', 'M', 'Li');
    INSERT INTO generations (id, meeting_id, status, created_at) VALUES ('G', 'M', 'active', '2024-01-01 00:00:00.000');
    INSERT INTO utterances (id, generation_id, seq, speaker_id, start_ms, end_ms, raw_text)
      VALUES ('U', 'G', 0, 'S', 0, 10, 'hi');
    INSERT INTO lexicon_entries (surface, lang, source, scope, created_at, updated_at)
      VALUES ('Vorn', 'en', 'manual', 'global', 0, 0);
    INSERT INTO lexicon_aliases (entry_id, alias, status) VALUES (1, 'warn', 'active');
    INSERT INTO content_revisions (id, utterance_id, generation_id, display_text, lexicon_entry_id, created_at)
      VALUES ('R', 'U', 'G', 'hey', 1, '2024-01-01 00:00:00.000');
    INSERT INTO artifacts (id, meeting_id, kind, body_json, created_at) VALUES ('A', 'M', 'doc', '{}', '2024-01-01');
    INSERT INTO action_items (id, meeting_id, seq, text, created_at) VALUES ('I', 'M', 0, 'do', '2024-01-01');
    INSERT INTO search_index(text, kind, meeting_id, ref_id) VALUES ('t', 'title', 'M', 'M');
    INSERT INTO search_ref(fts_rowid, kind, meeting_id, ref_id) VALUES (last_insert_rowid(), 'title', 'M', 'M');
  )sql");
}

std::int64_t count(Connection& c, const std::string& table) {
  // A table name cannot be a bound parameter, so it is put into the SQL text; callers pass fixed
  // names. count(*) without grouping returns one row even for an empty table, so there is a value
  // to dereference.
  return *c.fetchOne<std::int64_t>("SELECT count(*) FROM " + table);
}

// The refused statements come first, while the whole fixture is still there. SQLite undoes just
// the failing statement, so the rows survive for the deletions that follow.
TEST(LibrarySchema, ReferencesCascadeOrRefuse) {
  AppDatabase db = AppDatabase::inMemory();
  db.writer->write([](Connection& c) {
    insertFixture(c);
    // A speaker that still has utterances cannot go.
    try {
      // Utterance U points to speaker S with NO ACTION. It would be left without its parent at the
      // end of the statement, so SQLite refuses the deletion.
      c.execute("DELETE FROM speakers WHERE id = 'S'");
      ADD_FAILURE() << "speaker with utterances deleted";
    } catch (const DatabaseError& e) {
      // The extended code tells a foreign key refusal from other constraint failures; the primary
      // code SQLITE_CONSTRAINT is the same for all of them.
      EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    // A second alias with the same text for the entry is refused.
    try {
      c.execute("INSERT INTO lexicon_aliases (entry_id, alias, status) VALUES (1, 'warn', 'active')");
      ADD_FAILURE() << "duplicate alias inserted";
    } catch (const DatabaseError& e) {
      // The pair (1, 'warn') is already in the fixture. The alias text alone may repeat, since the
      // constraint covers entry_id and alias together.
      EXPECT_EQ(e.extendedResultCode(), SQLITE_CONSTRAINT_UNIQUE);
    }
    // Deleting the lexicon entry removes its aliases and unlinks revisions.
    c.execute("DELETE FROM lexicon_entries");
    EXPECT_EQ(count(c, "lexicon_aliases"), 0);
    // SET NULL clears the link and keeps the revision. The row count on the next line shows that
    // the nullopt comes from a row that still exists.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT lexicon_entry_id FROM content_revisions"), std::nullopt);
    EXPECT_EQ(count(c, "content_revisions"), 1);

    // This works although deleting speaker S alone was refused. NO ACTION is checked when the
    // statement ends, and by then the cascade through generations has removed the utterance as
    // well. With RESTRICT on speaker_id the outcome could depend on which cascade ran first.
    c.execute("DELETE FROM meetings WHERE id = 'M'");
    // Utterances and revisions have no reference to meetings; they go by way of generations, so
    // their zero counts prove the chain and not just the first step.
    for (const char* table : {"speakers", "generations", "utterances", "content_revisions", "artifacts", "action_items"})
      EXPECT_EQ(count(c, table), 0) << table;
    // The search rows stay behind: an FTS5 table cannot declare foreign keys, and search_ref
    // declares none. Code that deletes a meeting has to remove them itself, or they remain as
    // orphans.
    EXPECT_EQ(count(c, "search_index"), 1);
    EXPECT_EQ(count(c, "search_ref"), 1);
  });
}

// Stops the migrator at v1 and at v4 to store rows in the shape those schemas had, then runs the
// remaining steps and checks what became of the rows. One queue is used throughout because the
// in-memory database holds the data.
TEST(LibraryMigrations, LaterStepsCarryOldDataForward) {
  auto queue = DatabaseQueue::inMemory(AppDatabase::configuration());
  AppDatabase::migrator().migrate(*queue, "v1");
  queue->write([](Connection& c) {
    // The three meetings separate the cases for the headline: A has a doc with one, B a doc
    // without one, and C a headline in a board. The search rows leave a gap: rowid 1 is deleted,
    // so the survivors have rowids 2 and 3, and a later step that numbered them afresh from 1
    // would be noticed.
    c.execute(R"sql(
      INSERT INTO meetings (id, title, source, state_kind, started_at, duration_ms, language, created_at, updated_at)
        VALUES ('A', 'a', 'zoom', 'done', '2024-01-01', 0, 'english', '2024-01-01', '2024-01-01'),
               ('B', 'b', 'zoom', 'done', '2024-01-01', 0, 'english', '2024-01-01', '2024-01-01'),
               ('C', 'c', 'zoom', 'done', '2024-01-01', 0, 'english', '2024-01-01', '2024-01-01');
      INSERT INTO artifacts (id, meeting_id, kind, body_json, created_at) VALUES
        ('1', 'A', 'doc', '{"headline":"Plan Q3","overview":""}', '2024-01-01'),
        ('2', 'B', 'doc', '{"overview":"no headline"}', '2024-01-01'),
        ('3', 'C', 'board', '{"headline":"not a doc"}', '2024-01-01');
      INSERT INTO search_index(text, kind, meeting_id, ref_id) VALUES ('a', 'title', 'A', 'A'), ('x', 'summary', 'A', '1');
      DELETE FROM search_index WHERE ref_id = 'A';
      INSERT INTO search_index(text, kind, meeting_id, ref_id) VALUES ('b', 'title', 'B', 'B');
    )sql");
  });
  AppDatabase::migrator().migrate(*queue, "v4");
  queue->write([](Connection& c) {
    // Carries out step v5 by hand. Recording its identifier makes the migrator treat it as
    // applied; otherwise it would run as well and the column would be added twice. Doing it this
    // way puts a value in both voiceprint columns before the later steps run.
    c.execute(R"sql(
      INSERT INTO speakers (id, meeting_id, name, voiceprint_id) VALUES ('S1', 'A', 'x', 'VP');
      ALTER TABLE speakers ADD COLUMN candidate_voiceprint_id TEXT;
      UPDATE speakers SET candidate_voiceprint_id = 'CVP';
      INSERT INTO schema_migrations VALUES ('v5');
    )sql");
  });
  AppDatabase::migrator().migrate(*queue);
  queue->read([](Connection& c) {
    auto titles = c.fetchAll<std::optional<std::string>>("SELECT summary_title FROM meetings ORDER BY id");
    // In id order: A takes the headline of its doc, while B and C stay NULL.
    EXPECT_EQ(titles, (std::vector<std::optional<std::string>>{"Plan Q3", std::nullopt, std::nullopt}));
    // Rows older than the column get its default, so all three titles count as not custom.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT count(*) FROM meetings WHERE title_is_custom = 0"), 3);
    // S1 had 'VP' and 'CVP' before the last steps. The speaker must survive with both links
    // cleared, so a count of 0 would mean a lost row or a link that was kept.
    EXPECT_EQ(c.fetchOne<std::int64_t>(
                  "SELECT count(*) FROM speakers WHERE voiceprint_id IS NULL AND candidate_voiceprint_id IS NULL"),
              1);
    // Joins the columns of each row into one text, giving "2summaryA1" and "3titleBB" on both
    // sides. The rowid is part of it because search_ref finds its search row by that number.
    EXPECT_EQ(c.fetchAll<std::string>("SELECT fts_rowid || kind || meeting_id || ref_id FROM search_ref ORDER BY 1"),
              c.fetchAll<std::string>("SELECT rowid || kind || meeting_id || ref_id FROM search_index ORDER BY 1"));
    // Two empty lists would also be equal, so the number is checked too: three rows inserted, one
    // deleted.
    EXPECT_EQ(c.fetchOne<std::int64_t>("SELECT count(*) FROM search_ref"), 2);
  });
}

}  // namespace
}  // namespace vorn
