/*
 * Defines the library's schema as a chain of SQL steps and hands out one shared migrator that
 * holds them. v1 creates the base tables and the full-text index; later steps add columns, a table
 * or indexes, and v2, v7 and v9 also work on rows already there. Steps lean on earlier ones: v7
 * clears columns that v4 and v5 add, v9 copies from the search index of v1, and v10 indexes the
 * column of v4, so their order must stay. On an empty library the same SQL runs, and the row
 * updates and copies find nothing to do.
 */
#include "Database/LibraryMigrations.hpp"

namespace vorn {

namespace {

// Media tables are part of the schema although nothing reads or writes them yet; their
// rows would only go away through the cascades from meetings.
constexpr const char* kV1 = R"sql(
CREATE TABLE meetings (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  source TEXT NOT NULL,
  state_kind TEXT NOT NULL,
  state_progress DOUBLE,
  state_stage TEXT,
  state_reason TEXT,
  started_at DATETIME NOT NULL,
  duration_ms INTEGER NOT NULL,
  summary_preview TEXT,
  language TEXT NOT NULL,
  session_path TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE TABLE media_tracks (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  sample_rate INTEGER NOT NULL,
  relative_path TEXT NOT NULL,
  created_at DATETIME NOT NULL
);
CREATE INDEX index_media_tracks_on_meeting_id ON media_tracks(meeting_id);
CREATE TABLE audio_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL REFERENCES media_tracks(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  file_name TEXT NOT NULL,
  start_sample INTEGER NOT NULL,
  sample_count INTEGER NOT NULL,
  sealed BOOLEAN NOT NULL DEFAULT 0
);
CREATE INDEX index_audio_segments_on_track_id_seq ON audio_segments(track_id, seq);
CREATE TABLE track_clock_anchors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL REFERENCES media_tracks(id) ON DELETE CASCADE,
  sample_index INTEGER NOT NULL,
  host_time_ns INTEGER NOT NULL
);
CREATE INDEX index_track_clock_anchors_on_track_id ON track_clock_anchors(track_id);
CREATE TABLE discontinuities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  track_id TEXT NOT NULL REFERENCES media_tracks(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  sample_index INTEGER NOT NULL,
  wall_gap_ms INTEGER NOT NULL
);
CREATE INDEX index_discontinuities_on_track_id ON discontinuities(track_id);
CREATE TABLE speakers (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  is_me BOOLEAN NOT NULL DEFAULT 0,
  color_index INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX index_speakers_on_meeting_id ON speakers(meeting_id);
CREATE TABLE generations (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  run_id TEXT,
  status TEXT NOT NULL,
  created_at DATETIME NOT NULL
);
CREATE INDEX index_generations_on_meeting_id_status ON generations(meeting_id, status);
CREATE TABLE vad_segments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  generation_id TEXT NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  track TEXT NOT NULL DEFAULT 'mixed',
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL
);
CREATE INDEX index_vad_segments_on_generation_id ON vad_segments(generation_id);
CREATE TABLE utterances (
  id TEXT PRIMARY KEY,
  generation_id TEXT NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  speaker_id TEXT NOT NULL REFERENCES speakers(id),
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  raw_text TEXT NOT NULL,
  asr_confidence DOUBLE NOT NULL DEFAULT 1.0,
  lang TEXT,
  lang_confidence DOUBLE,
  provisional BOOLEAN NOT NULL DEFAULT 0,
  echo_of TEXT,
  words BLOB
);
CREATE INDEX index_utterances_on_generation_id_seq ON utterances(generation_id, seq);
CREATE TABLE lexicon_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  surface TEXT NOT NULL,
  reading TEXT,
  lang TEXT NOT NULL,
  source TEXT NOT NULL,
  scope TEXT NOT NULL,
  starred INTEGER NOT NULL DEFAULT 0,
  hit_count INTEGER NOT NULL DEFAULT 0,
  last_hit_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE lexicon_aliases (
  entry_id INTEGER NOT NULL REFERENCES lexicon_entries(id) ON DELETE CASCADE,
  alias TEXT NOT NULL,
  status TEXT NOT NULL,
  seen_count INTEGER NOT NULL DEFAULT 1,
  UNIQUE (entry_id, alias)
);
CREATE TABLE content_revisions (
  id TEXT PRIMARY KEY,
  utterance_id TEXT NOT NULL REFERENCES utterances(id) ON DELETE CASCADE,
  generation_id TEXT NOT NULL REFERENCES generations(id) ON DELETE CASCADE,
  display_text TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT 'user',
  lexicon_entry_id INTEGER REFERENCES lexicon_entries(id) ON DELETE SET NULL,
  created_at DATETIME NOT NULL
);
CREATE INDEX index_content_revisions_on_utterance_id ON content_revisions(utterance_id);
CREATE TABLE artifacts (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  source_generation_id TEXT,
  body_json TEXT NOT NULL,
  created_at DATETIME NOT NULL
);
CREATE INDEX index_artifacts_on_meeting_id_kind ON artifacts(meeting_id, kind);
CREATE TABLE action_items (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  assignee TEXT,
  due TEXT,
  source_speaker_id TEXT,
  done BOOLEAN NOT NULL DEFAULT 0,
  evidence_start_ms INTEGER,
  evidence_end_ms INTEGER,
  source_generation_id TEXT,
  created_at DATETIME NOT NULL
);
CREATE INDEX index_action_items_on_meeting_id ON action_items(meeting_id);
CREATE TABLE processing_runs (
  id TEXT PRIMARY KEY,
  meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  input_hash TEXT,
  model_versions_json TEXT,
  prompt_version TEXT,
  status TEXT NOT NULL,
  error TEXT,
  created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL
);
CREATE INDEX index_processing_runs_on_meeting_id ON processing_runs(meeting_id);
CREATE TABLE import_jobs (
  id TEXT PRIMARY KEY,
  source_path TEXT NOT NULL,
  status TEXT NOT NULL,
  progress DOUBLE NOT NULL DEFAULT 0,
  error TEXT,
  meeting_id TEXT REFERENCES meetings(id) ON DELETE SET NULL,
  created_at DATETIME NOT NULL
);
CREATE TABLE model_packages (
  id TEXT PRIMARY KEY,
  version TEXT,
  status TEXT NOT NULL,
  bytes_total INTEGER,
  bytes_done INTEGER,
  installed_at DATETIME
);
CREATE TABLE deletion_intents (
  id TEXT PRIMARY KEY,
  session_path TEXT,
  created_at DATETIME NOT NULL
);
CREATE VIRTUAL TABLE search_index USING fts5(
  text,
  kind UNINDEXED,
  meeting_id UNINDEXED,
  ref_id UNINDEXED,
  time_ms UNINDEXED,
  tokenize = 'vorn_unigram'
);
INSERT INTO search_index(search_index, rank) VALUES('secure-delete', 1);
)sql";

// Byte for byte as older libraries ran it.
constexpr const char* kV2Backfill =
    "UPDATE meetings SET summary_title = (\n"
    "  SELECT json_extract(a.body_json, '$.headline')\n"
    "  FROM artifacts a\n"
    "  WHERE a.meeting_id = meetings.id AND a.kind = 'doc'\n"
    "  LIMIT 1\n"
    ")\n"
    "WHERE EXISTS (\n"
    "  SELECT 1 FROM artifacts a\n"
    "  WHERE a.meeting_id = meetings.id AND a.kind = 'doc'\n"
    ")";

// Maps a search_index row back from what it describes. In search_index the columns kind,
// meeting_id and ref_id are UNINDEXED, so finding rows by them there means a scan of the whole
// table; here two ordinary indexes answer it and give the rowid, by which an FTS5 row is reached
// directly. The index on (ref_id, kind) also serves a lookup by ref_id alone, but not by kind
// alone. No trigger or foreign key ties the two tables, so whatever changes search_index has to
// change search_ref as well.
constexpr const char* kV9 = R"sql(
CREATE TABLE search_ref (
  fts_rowid INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  meeting_id TEXT NOT NULL,
  ref_id TEXT NOT NULL
);
CREATE INDEX idx_search_ref_ref ON search_ref(ref_id, kind);
CREATE INDEX idx_search_ref_meeting ON search_ref(meeting_id);
)sql";

// Carries each rowid over unchanged, because fts_rowid is the link between the tables: search row
// 7 must become fts_rowid 7. The target columns are NOT NULL, so a search row with a NULL in one
// of them would make the whole statement fail.
constexpr const char* kV9Fill =
    "INSERT INTO search_ref(fts_rowid, kind, meeting_id, ref_id)\n"
    "SELECT rowid, kind, meeting_id, ref_id FROM search_index";

// Registers the steps in the order they build on each other; a further schema change goes in as a
// new step after the last. The lambdas capture nothing and the SQL constants have static storage,
// so the returned migrator can outlive this call.
DatabaseMigrator makeMigrator() {
  DatabaseMigrator m;
  // One call runs the whole script. Creating search_index makes FTS5 look up the tokenizer
  // 'vorn_unigram', so it must already be registered on this connection or the step fails. The
  // script's last statement sets the index's persistent secure-delete option, which makes deleted
  // text leave the index at once instead of being covered by a delete marker until a later merge.
  m.registerMigration("v1", [](Connection& db) { db.execute(kV1); });
  m.registerMigration("v2", [](Connection& db) {
    db.execute("ALTER TABLE meetings ADD COLUMN summary_title TEXT");
    // SQLite adds a NOT NULL column only with a non-NULL default; meetings already stored get 0, a
    // title that is not custom.
    db.execute("ALTER TABLE meetings ADD COLUMN title_is_custom BOOLEAN NOT NULL DEFAULT 0");
    // Runs after the column exists, since it fills summary_title. A meeting with a 'doc' artifact
    // takes the headline from that artifact's JSON, or NULL when the JSON has no such key; a
    // meeting without one is left at NULL by the WHERE clause. Malformed JSON raises an error and
    // stops the step.
    db.execute(kV2Backfill);
  });
  // Nullable and without a default, so speakers stored before this step read as NULL; color_index
  // from v1 stays as it was.
  m.registerMigration("v3", [](Connection& db) { db.execute("ALTER TABLE speakers ADD COLUMN speaker_index INTEGER"); });
  m.registerMigration("v4", [](Connection& db) { db.execute("ALTER TABLE speakers ADD COLUMN voiceprint_id TEXT"); });
  m.registerMigration("v5", [](Connection& db) {
    db.execute("ALTER TABLE speakers ADD COLUMN candidate_voiceprint_id TEXT");
  });
  m.registerMigration("v6", [](Connection& db) {
    // The default does more than fill old rows: MeetingRecord does not list this column, so its
    // inserts depend on the 0 supplied here.
    db.execute("ALTER TABLE meetings ADD COLUMN last_played_ms INTEGER NOT NULL DEFAULT 0");
  });
  // Voiceprints of the old speaker model cannot be compared with the new ones.
  m.registerMigration("v7", [](Connection& db) {
    // Has no WHERE clause on purpose of scope: both columns are emptied for every speaker, while
    // the speakers and their names stay.
    db.execute("UPDATE speakers SET voiceprint_id = NULL, candidate_voiceprint_id = NULL");
  });
  m.registerMigration("v8", [](Connection& db) { db.execute("ALTER TABLE utterances ADD COLUMN deleted_at DATETIME"); });
  m.registerMigration("v9", [](Connection& db) {
    // The table must exist before the copy that follows; its indexes are built here too and are
    // kept up to date during the copy.
    db.execute(kV9);
    db.execute(kV9Fill);
  });
  m.registerMigration("v10", [](Connection& db) {
    // Lets speakers be found by voiceprint_id without a scan of the table. The index is not
    // unique, so several speakers can share one voiceprint; candidate_voiceprint_id gets no index.
    db.execute("CREATE INDEX idx_speakers_voiceprint ON speakers(voiceprint_id)");
  });
  return m;
}

}  // namespace

const DatabaseMigrator& libraryMigrator() {
  // Built on the first call; C++ makes concurrent first callers wait for that one construction.
  // The reference stays valid until static objects are destroyed at exit.
  static const DatabaseMigrator migrator = makeMigrator();
  return migrator;
}

}  // namespace vorn
