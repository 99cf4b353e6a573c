// Opening the library: on disk, read-only and in memory; the schema version and check.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "Database/DatabaseAccessError.hpp"
#include "Database/DatabaseError.hpp"
#include "Database/DatabasePool.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "SchemaDump.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

// A file that cannot be opened gives an empty string, so callers that compare contents should
// first check that there are any.
std::string fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The persistence events sent to the system log, as "<event> <pairs>".
std::vector<std::string> persistenceMessages(const FakeSystemLog& log) {
  std::vector<std::string> texts;
  for (const auto& m : log.messages())
    if (m.channel.category == "persistence") texts.push_back(m.text);
  return texts;
}

TEST(AppDatabaseOpening, OnDiskTwiceChangesNothing) {
  TempFolder folder;
  auto library = folder.path() / "nested" / "Vorn";
  {
    AppDatabase db = AppDatabase::onDisk(library);
    EXPECT_EQ(db.appliedSchemaVersion(), "v10");
    // Leaves a real row behind, so the comparison below covers data as well as the schema.
    db.writer->write([](Connection& c) { c.execute("INSERT INTO deletion_intents VALUES ('X', NULL, '2024-01-01')"); });
    EXPECT_TRUE(std::filesystem::exists(library / "vorn.sqlite-wal"));
  }
  // Read after the first handle is gone: SQLite folds the write-ahead log into the main file when
  // the last connection closes, so this file then holds everything.
  std::string before = fileBytes(library / "vorn.sqlite");
  ASSERT_FALSE(before.empty());
  {
    AppDatabase again = AppDatabase::onDisk(library);
    EXPECT_NO_THROW(again.verifySchemaCompatibility());
    // One row for each migration from v1 to v10. A second opening must not record any again.
    EXPECT_EQ(again.writer->read([](Connection& c) { return c.fetchOne<std::int64_t>("SELECT count(*) FROM schema_migrations"); }),
              10);
  }
  EXPECT_EQ(fileBytes(library / "vorn.sqlite"), before) << "the second opening wrote to the library";
}

// The index that keeps deleting a speaker from scanning every utterance: added by every
// read-write opening, also to a library an earlier build made, never as a migration, so
// the version the server checks stays.
TEST(AppDatabaseOpening, AddsTheSpeakerIndexWithoutANewSchemaVersion) {
  // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite builds itself
  // for UNIQUE and PRIMARY KEY constraints.
  auto indexes = [](const AppDatabase& db) {
    return db.writer->read([](Connection& c) {
      return c.fetchAll<std::string>(
          "SELECT name FROM pragma_index_list('utterances') WHERE origin = 'c' ORDER BY name");
    });
  };
  const std::vector<std::string> expected{"index_utterances_on_generation_id_seq", "index_utterances_on_speaker_id"};
  TempFolder folder;
  {
    // Stands in for an older library: only the migrations run, through a bare pool, so the speaker
    // index is not added by an opening. The pool closes before the first one.
    DatabasePool earlier((folder.path() / "vorn.sqlite").string(), AppDatabase::configuration());
    AppDatabase::migrator().migrate(earlier);
  }
  // The first round has to add the index, the second has to cope with finding it there.
  for (int opening = 0; opening < 2; ++opening) {
    AppDatabase db = AppDatabase::onDisk(folder.path());
    EXPECT_EQ(indexes(db), expected) << "opening " << opening;
    EXPECT_EQ(db.appliedSchemaVersion(), "v10");
  }
  AppDatabase server = AppDatabase::readOnly(folder.path());
  EXPECT_NO_THROW(server.verifySchemaCompatibility());
  EXPECT_EQ(indexes(AppDatabase::inMemory()), expected);
}

TEST(AppDatabaseOpening, ReadOnlyWithoutLibraryNamesThePathAndCreatesNothing) {
  TempFolder folder;
  // Two ways to lack a library: the folder exists without a database file, or the folder itself is
  // absent.
  for (auto library : {folder.path(), folder.path() / "absent"}) {
    try {
      AppDatabase::readOnly(library);
      FAIL() << "opened a missing library";
    } catch (const DatabaseAccessError& e) {
      std::string path = (library / "vorn.sqlite").string();
      EXPECT_EQ(e, DatabaseAccessError(DatabaseAccessError::LibraryNotFound{path}));
      EXPECT_EQ(e.errorDescription(), "Vorn library not found at " + path + ". Open the Vorn app once to create it.");
    }
  }
  // Neither attempt may leave an empty database file or create the absent folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST(AppDatabaseOpening, EveryConstructorRegistersTheTokenizer) {
  TempFolder folder;
  // The query is in simplified characters while the row on disk holds the traditional 會議, so a
  // count of 1 also shows that the tokenizer brings both forms to the same terms. The search needs
  // the tokenizer on the connection that runs it, so each kind of opening is queried separately.
  auto countMatches = [](const AppDatabase& db) {
    return db.writer->read([](Connection& c) {
      return c.fetchOne<std::int64_t>("SELECT count(*) FROM search_index WHERE search_index MATCH '\"会议\"'");
    });
  };
  {
    AppDatabase disk = AppDatabase::onDisk(folder.path());
    disk.writer->write([](Connection& c) {
      c.execute("INSERT INTO search_index(text, kind, meeting_id, ref_id) VALUES ('周一會議', 'title', 'M', 'M')");
    });
    EXPECT_EQ(countMatches(disk), 1);
    // A second handle with its own connections, opened while the first is still alive.
    EXPECT_EQ(countMatches(AppDatabase::readOnly(folder.path())), 1);
  }
  AppDatabase memory = AppDatabase::inMemory();
  memory.writer->write([](Connection& c) {
    c.execute("INSERT INTO search_index(text, kind, meeting_id, ref_id) VALUES ('会议', 'title', 'M', 'M')");
    // Both settings belong to the connection and are not taken from a library file, so the
    // in-memory opening has to apply them as well.
    EXPECT_EQ(c.fetchOne<std::int64_t>("PRAGMA secure_delete"), 1);
    EXPECT_EQ(c.fetchOne<std::int64_t>("PRAGMA foreign_keys"), 1);
  });
  EXPECT_EQ(countMatches(memory), 1);
}

// A library file whose migrator table holds `applied` (none: no table at all).
std::filesystem::path libraryRecording(const TempFolder& folder, const std::optional<std::vector<std::string>>& applied) {
  // The pool closes when the function returns, so the caller opens a finished file.
  DatabasePool pool((folder.path() / "vorn.sqlite").string(), Configuration{});
  pool.write([&](Connection& c) {
    // Gives the file some content, so that it is a real database even in the case without a
    // migrator table.
    c.execute("CREATE TABLE unrelated (x)");
    // Leaves only the write callback. The path is still returned.
    if (!applied) return;
    c.execute("CREATE TABLE schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
    for (const auto& id : *applied) c.execute("INSERT INTO schema_migrations VALUES (?)", {id});
  });
  return folder.path();
}

TEST(AppDatabaseSchemaCheck, VersionAndVerdictPerRecordedMigrations) {
  std::vector<std::string> all{"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10"};
  std::vector<std::string> upToV9(all.begin(), all.end() - 1);
  std::vector<std::string> withFuture = all;
  withFuture.push_back("v11");
  // The version is the last known migration on record, and the log gives its position counted from
  // zero: v3 is 2, v9 is 8, the expected v10 is 9, and none is -1. Gaps are not looked for, so v1
  // with v3 reads as v3. Unknown ids are ignored: v11 and x alone count as an empty schema, while
  // all ten plus v11 still read as v10 and pass.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> applied;
    std::optional<std::string> version;
    std::optional<std::string> description;  // none: compatible
    std::optional<std::string> logged;
  } cases[] = {
      {"no migrator table", std::nullopt, std::nullopt,
       "Vorn's database (schema empty) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.",
       "schema.tooOld applied=-1 expected=9"},
      {"empty migrator table", std::vector<std::string>{}, std::nullopt,
       "Vorn's database (schema empty) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.",
       "schema.tooOld applied=-1 expected=9"},
      {"gap", std::vector<std::string>{"v1", "v3"}, "v3",
       "Vorn's database (schema v3) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.",
       "schema.tooOld applied=2 expected=9"},
      {"one behind", upToV9, "v9",
       "Vorn's database (schema v9) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.",
       "schema.tooOld applied=8 expected=9"},
      {"only unknown ids", std::vector<std::string>{"v11", "x"}, std::nullopt,
       "Vorn's database (schema empty) is older than this vorn-mcp build (v10).\nOpen the Vorn app once to migrate it.",
       "schema.tooOld applied=-1 expected=9"},
      {"current", all, "v10", std::nullopt, std::nullopt},
      {"migrated further by a later build", withFuture, "v10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    AppDatabase db = AppDatabase::readOnly(libraryRecording(folder, c.applied));
    EXPECT_EQ(db.appliedSchemaVersion(), c.version) << c.name;
    // Installed after the library is opened, so the messages compared below come from the check
    // alone.
    FakeSystemLog log;
    ScopedSystemLog scope(log);
    try {
      db.verifySchemaCompatibility();
      // Reached only when the check did not throw, which is right only for cases without a
      // description.
      EXPECT_FALSE(c.description) << c.name << ": passed the check";
    } catch (const DatabaseAccessError& e) {
      // Has to stop the test on failure, because the next line dereferences the description.
      ASSERT_TRUE(c.description) << c.name << ": " << e.what();
      EXPECT_EQ(e.errorDescription(), *c.description) << c.name;
      EXPECT_EQ(e, DatabaseAccessError(DatabaseAccessError::SchemaTooOld{c.version, "v10"})) << c.name;
    }
    auto logged = persistenceMessages(log);
    if (c.logged) {
      EXPECT_EQ(logged, std::vector<std::string>{*c.logged}) << c.name;
    } else {
      EXPECT_TRUE(logged.empty()) << c.name;
    }
  }
}

TEST(AppDatabaseSchemaCheck, TooNewDescription) {
  DatabaseAccessError e(DatabaseAccessError::SchemaTooNew{"v12", "v10"});
  EXPECT_EQ(e.errorDescription(),
            "Vorn's database (schema v12) is newer than this vorn-mcp build (v10).\n"
            "Reinstall the MCP server from Vorn \u2192 Settings \u2192 MCP.");
  // The version strings are the same, so equality must also tell the two kinds of error apart.
  EXPECT_NE(e, DatabaseAccessError(DatabaseAccessError::SchemaTooOld{"v12", "v10"}));
  EXPECT_NE(DatabaseAccessError(DatabaseAccessError::SchemaTooOld{std::nullopt, "v10"}),
            DatabaseAccessError(DatabaseAccessError::SchemaTooOld{"", "v10"}));
}

// Run as a child process by LockedLibrary: holds the library in exclusive locking mode
// with a write pending, says so on fd 3, and keeps the lock until fd 4 closes.
TEST(LockHolder, HoldsTheLibraryLocked) {
  const char* path = std::getenv("VORN_TEST_LOCK_LIBRARY");
  if (!path) {
    GTEST_SKIP() << "not a test of its own: the process the LockedLibrary tests start to hold a library locked "
                    "(they set VORN_TEST_LOCK_LIBRARY); run alone it has nothing to do";
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"
                         "INSERT INTO deletion_intents VALUES ('L', NULL, '2024-01-01');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Sent only once the lock is held, so the parent can take this byte as proof that the library is
  // locked.
  ASSERT_EQ(write(3, "L", 1), 1);
  char byte;
  // The parent sends nothing. The read returns 0 when the last write end of the pipe is closed,
  // and that is the signal to let go.
  while (read(4, &byte, 1) > 0) {
  }
  // The pending row is dropped, so the library is left as it was found.
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

TEST(LockedLibrary, ReadOnlyReadsWaitThenFailBusy) {
  TempFolder folder;
  // The temporary handle closes at the end of this statement. The library then exists, and this
  // test holds no SQLite connection to it across the fork.
  AppDatabase::onDisk(folder.path());
  std::string path = (folder.path() / "vorn.sqlite").string();

  int ready[2], release[2];
  // Close-on-exec drops the original descriptors in the child, while the copies dup2 makes do not
  // carry the flag. If the child kept its own copy of the release write end, it would wait for an
  // end of file that could not come.
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(ready[1], 3);
    dup2(release[0], 4);
    // Set in the child only, so the holder test still skips in a normal run.
    setenv("VORN_TEST_LOCK_LIBRARY", path.c_str(), 1);
    char filter[] = "--gtest_filter=LockHolder.HoldsTheLibraryLocked";
    char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
    int devnull = open("/dev/null", O_WRONLY);
    // Hides the child's test report, which would otherwise mix with this one.
    dup2(devnull, 1);
    execv("/proc/self/exe", argv);
    // Reached only if exec fails. It ends the copy of the test process at once, before it can go
    // on into the parent's part of the test.
    _exit(127);
  }
  // With the parent's copy closed, a child that dies early makes the read below return 0 instead
  // of blocking forever.
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the lock holder did not start";

  AppDatabase reader = AppDatabase::readOnly(folder.path());
  // Success and an error with another result code both count as failures. ADD_FAILURE lets the
  // remaining probes run, so the child is still released afterwards.
  auto expectBusy = [](const char* what, auto&& body) {
    try {
      body();
      ADD_FAILURE() << what << " succeeded against a locked library";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.resultCode(), SQLITE_BUSY) << what << ": " << e.what();
    }
  };
  // The read-only handle waits up to two seconds for a lock before it reports busy.
  EXPECT_EQ(reader.writer->configuration().busyTimeoutSeconds, 2.0);
  expectBusy("read-only read", [&] { reader.appliedSchemaVersion(); });
  expectBusy("search", [&] { reader.search("anything"); });
  expectBusy("read-write opening", [&] { AppDatabase::onDisk(folder.path()); });

  // Closes the last write end, which ends the child's read loop. Waiting for its exit makes sure
  // the lock is gone before the reader tries again.
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Released, the same handle reads again.
  EXPECT_EQ(reader.appliedSchemaVersion(), "v10");
}

}  // namespace
}  // namespace vorn
