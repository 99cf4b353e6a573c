// The SQLite toolkit: stored forms, strict row decoding, transactions and the pool.

#include <sqlite3.h>

#include <filesystem>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Database/DatabaseError.hpp"
#include "Database/DatabasePool.hpp"
#include "Database/DatabaseQueue.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

// Exercises the toolkit from the bottom up: date text, then a DatabaseQueue in memory, then a
// DatabasePool on a file. The queue tests share a fixture that builds a new database with one
// table for each test, so no rows carry over; the pool tests each take a temporary folder, because
// their connections must meet in a real file. Work is passed as a lambda to read, write or
// snapshot, which set the bounds of the transaction, and an exception thrown in the lambda reaches
// the caller.
TEST(DatabaseDates, StoredTextIsUTCWithMilliseconds) {
  // The row for -1 needs rounding down: one millisecond before 1970 is second 59 of the day before
  // plus 999 ms. Cutting toward zero would leave a negative fraction. The third row is a leap day
  // in a century year.
  struct Row {
    long long msSince1970;
    const char* text;
  } rows[] = {
      {0, "1970-01-01 00:00:00.000"},
      {1'700'000'000'123, "2023-11-14 22:13:20.123"},
      {951'782'400'000, "2000-02-29 00:00:00.000"},
      {-1, "1969-12-31 23:59:59.999"},
      {4'102'444'799'999, "2099-12-31 23:59:59.999"},
  };
  for (const auto& row : rows) {
    Date date = Date::fromMillisecondsSince1970(row.msSince1970);
    EXPECT_EQ(databaseDateString(date), row.text) << row.text;
    auto back = parseDatabaseDate(row.text);
    ASSERT_TRUE(back) << row.text;
    EXPECT_EQ(back->millisecondsSince1970(), row.msSince1970) << row.text;
  }
}

// The values build on each other: midnight is 1'709'596'800 s, and 07:08:09 adds 7 * 3600 + 8 * 60
// + 9 = 25'689 s, which gives 1'709'622'489 s. A text without a zone is read as UTC, and a
// trailing Z is refused.
TEST(DatabaseDates, ReaderAcceptsShorterFormsAndRejectsOthers) {
  struct Row {
    const char* text;
    std::optional<long long> ms;
  } rows[] = {
      {"2024-03-05 07:08:09", 1'709'622'489'000},
      {"2024-03-05T07:08:09.5001", 1'709'622'489'500},  // finer fractions dropped
      {"2024-03-05 07:08:09.5", std::nullopt},           // three fraction digits or none
      {"2024-03-05T07:08:09.500", 1'709'622'489'500},
      {"2024-03-05 07:08", 1'709'622'480'000},
      {"2024-03-05", 1'709'596'800'000},
      {"2024-13-05 00:00:00.000", std::nullopt},
      {"2024-03-05 24:00:00.000", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05 07:08:09.123Z", std::nullopt},
      // The stored form's own length, with a field out of range or not a digit.
      {"2024-03-05 07:60:09.000", std::nullopt},
      {"2024-03-00 07:08:09.000", std::nullopt},
      {"2024-03-05 07:08:09.12x", std::nullopt},
      {"2024-03-05T07:08:09.999", 1'709'622'489'999},
  };
  for (const auto& row : rows) {
    auto date = parseDatabaseDate(row.text);
    // Stops the test at the first mismatch, so that below a parsed date guarantees an expected
    // value to dereference.
    ASSERT_EQ(date.has_value(), row.ms.has_value()) << row.text;
    if (date) {
      EXPECT_EQ(date->millisecondsSince1970(), *row.ms) << row.text;
    }
  }
}

class Toolkit : public ::testing::Test {
 protected:
  void SetUp() override {
    queue = DatabaseQueue::inMemory(Configuration{});
    queue->writeWithoutTransaction([](Connection& db) {
      // DATETIME and BOOLEAN have numeric affinity in SQLite: a date text does not look like a
      // number and stays text, while a plain number stays a number. The tests rely on both,
      // storing dates as text here and as 86400 there.
      db.execute("CREATE TABLE t (i INTEGER, r DOUBLE, s TEXT, b BLOB, d DATETIME, f BOOLEAN)");
    });
  }
  std::shared_ptr<DatabaseQueue> queue;
};

TEST_F(Toolkit, BindsStoredForms) {
  // Parsed from lower case on purpose: the stored form is upper case, so a text comparison in SQL
  // needs the same case.
  UUID id = *UUID::parse("3a074b9a-0000-4000-8000-00000000abcd");
  std::optional<std::string> absent;
  queue->write([&](Connection& db) {
    db.execute("INSERT INTO t (i, r, s, b, d, f) VALUES (?, ?, ?, ?, ?, ?)",
               {absent, 0.5, id, Blob{1, 2}, Date::fromMillisecondsSince1970(1'500), true});
  });
  queue->read([&](Connection& db) {
    EXPECT_EQ(db.fetchOne<std::string>("SELECT typeof(i) FROM t"), "null");
    EXPECT_EQ(db.fetchOne<std::string>("SELECT s FROM t"), "3A074B9A-0000-4000-8000-00000000ABCD");
    EXPECT_EQ(db.fetchOne<std::string>("SELECT d FROM t"), "1970-01-01 00:00:01.500");
    // Joins type and value into one string, which shows that true is stored as the integer 1 and
    // not as text.
    EXPECT_EQ(db.fetchOne<std::string>("SELECT typeof(f) || f FROM t"), "integer1");
  });
}

TEST_F(Toolkit, RowDecodingIsStrict) {
  queue->write([](Connection& db) {
    // The number in d is read as seconds since 1970, so 86400 becomes 86'400'000 ms. The -3 in f
    // reads as true, since any nonzero integer does.
    db.execute("INSERT INTO t (i, r, s, b, d, f) VALUES (7, 2.5, 'text', x'00ff', 86400, -3)");
  });
  // The probe runs while the statement still stands on its row, and only its result leaves the
  // read. The added column n gives the probes a NULL under a known name.
  auto decode = [&](auto probe) {
    return queue->read([&](Connection& db) {
      Statement s = db.prepare("SELECT *, NULL AS n FROM t");
      EXPECT_TRUE(s.step());
      return probe(s.row());
    });
  };
  // Conversions that hold.
  EXPECT_EQ(decode([](const Row& r) { return r.get<std::int64_t>("i"); }), 7);
  EXPECT_EQ(decode([](const Row& r) { return r.get<double>("I"); }), 7.0);  // names ignore case
  EXPECT_EQ(decode([](const Row& r) { return r.get<bool>("f"); }), true);
  EXPECT_EQ(decode([](const Row& r) { return r.get<std::optional<std::string>>("n"); }), std::nullopt);
  EXPECT_EQ(decode([](const Row& r) { return r.get<Date>("d").millisecondsSince1970(); }), 86'400'000);
  EXPECT_EQ(decode([](const Row& r) { return r.get<Blob>("b"); }), (Blob{0x00, 0xff}));

  // A NULL column may be read as an optional, but a missing column throws even then, so a
  // misspelled name cannot pass for an absent value.
  struct Case {
    const char* name;
    std::function<void(const Row&)> probe;
  } failures[] = {
      {"text as integer", [](const Row& r) { r.get<std::int64_t>("s"); }},
      {"text as boolean", [](const Row& r) { r.get<bool>("s"); }},
      {"real as integer", [](const Row& r) { r.get<std::int64_t>("r"); }},
      {"integer as text", [](const Row& r) { r.get<std::string>("i"); }},
      {"NULL as required", [](const Row& r) { r.get<std::string>("n"); }},
      {"missing column", [](const Row& r) { r.get<std::optional<std::string>>("nope"); }},
      {"text as date", [](const Row& r) { r.get<Date>("s"); }},
  };
  for (const auto& c : failures) {
    EXPECT_THROW(decode([&](const Row& r) {
                   c.probe(r);
                   return 0;
                 }),
                 RowDecodingError)
        << c.name;
  }
}

// A cached statement keeps the positions of a column list until SQLite re-prepares it:
// after a schema change "SELECT *" has other columns, and the list must follow them.
TEST_F(Toolkit, ColumnListsFollowACachedStatementAcrossASchemaChange) {
  // Values are later asked for by their index in this list, not by their place in the table: 0 is
  // s and 1 is i.
  static constexpr std::string_view kColumns[] = {"s", "i", "nope"};
  queue->writeWithoutTransaction([](Connection& db) {
    auto read = [&db] {
      std::vector<std::pair<std::string, std::int64_t>> rows;
      db.cachedStatement("SELECT * FROM t").forEachRow({}, [&](const Row& row) {
        const Row::Columns columns(row, kColumns);
        rows.emplace_back(columns.get<std::string>(0), columns.get<std::int64_t>(1));
        EXPECT_THROW(columns.get<std::optional<std::string>>(2), RowDecodingError);
      });
      return rows;
    };
    db.execute("INSERT INTO t (i, s) VALUES (1, 'one')");
    EXPECT_EQ(read(), (std::vector<std::pair<std::string, std::int64_t>>{{"one", 1}}));
    // The same SQL again, so this read goes through the cached statement with the schema
    // unchanged.
    EXPECT_EQ(read(), (std::vector<std::pair<std::string, std::int64_t>>{{"one", 1}}));
    db.execute("DROP TABLE t");
    db.execute("CREATE TABLE t (extra INTEGER, s TEXT, more TEXT, i INTEGER)");
    db.execute("INSERT INTO t VALUES (0, 'two', 'x', 2)");
    // In the old table s and i were columns 2 and 0; in the new one they are 1 and 3. Positions
    // kept from before would read 'x' and 0 instead of 'two' and 2.
    EXPECT_EQ(read(), (std::vector<std::pair<std::string, std::int64_t>>{{"two", 2}}));
  });
}

TEST_F(Toolkit, WriteRollsBackWhenItsBodyThrows) {
  EXPECT_THROW(queue->write([](Connection& db) {
    db.execute("INSERT INTO t (i) VALUES (1)");
    throw std::runtime_error("step failed");
  }),
               std::runtime_error);
  // The insert itself succeeded, so a count of 0 shows that the exception undid it. The exception
  // also reaches the caller with its own type.
  EXPECT_EQ(queue->read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT count(*) FROM t"); }), 0);
}

TEST_F(Toolkit, ReadsRefuseToWrite) {
  // Caught by hand, because the result code matters: the refusal must come from SQLite as
  // read-only, not from some other error.
  try {
    queue->read([](Connection& db) { db.execute("INSERT INTO t (i) VALUES (1)"); });
    FAIL() << "a read wrote";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.resultCode(), SQLITE_READONLY);
  }
  // The queue is usable for writes afterwards.
  queue->write([](Connection& db) { db.execute("INSERT INTO t (i) VALUES (1)"); });
}

// A minimal record: the table name and databaseColumns serve the writes, fromRow serves the
// fetches. The id is read as a required string, so a row with a NULL id fails to decode, which a
// later test uses.
struct Note {
  static constexpr const char* databaseTableName = "notes";
  std::string id;
  std::optional<std::string> body;
  static Note fromRow(const Row& row) { return {row.get<std::string>("id"), row.get<std::optional<std::string>>("body")}; }
  RecordColumns databaseColumns() const { return {{"id", id}, {"body", body}}; }
  friend bool operator==(const Note&, const Note&) = default;
};

TEST_F(Toolkit, RecordsInsertWholeAndUpsertOverwrites) {
  queue->write([](Connection& db) {
    // The column default is there to be noticed: if an insert left out an absent body, the row
    // would read back as 'default'.
    db.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT DEFAULT 'default')");
    db.insert(Note{"a", std::nullopt});
    // The failed insert is caught inside the write, so the transaction goes on and the upserts
    // after it still take effect.
    EXPECT_THROW(db.insert(Note{"a", "again"}), DatabaseError);
    db.upsert(Note{"b", "first"});
    db.upsert(Note{"b", std::nullopt});
    EXPECT_EQ(db.fetchRecords<Note>("SELECT * FROM notes ORDER BY id"),
              (std::vector<Note>{{"a", std::nullopt}, {"b", std::nullopt}}))
        << "absent values are written as NULL, never left to the column default";
  });
}

// A nested call would wait for a queue that its own thread holds, so it must throw at once. Inside
// a snapshot the read is let through and counts the one row inserted just before.
TEST_F(Toolkit, NestedAccessFailsInsteadOfDeadlocking) {
  EXPECT_THROW(queue->write([&](Connection&) { queue->read([](Connection&) {}); }), std::logic_error);
  EXPECT_THROW(queue->read([&](Connection&) { queue->read([](Connection&) {}); }), std::logic_error);
  queue->write([](Connection& db) { db.execute("INSERT INTO t (i) VALUES (1)"); });  // still usable
  // Reads inside a snapshot join it instead.
  EXPECT_EQ(queue->snapshot([&](Connection&) {
    return queue->read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT count(*) FROM t"); });
  }), 1);
}

// A row that does not decode leaves no statement stepped: a stepped statement would keep
// its read open past the transaction and hand the next caller a stale row.
TEST_F(Toolkit, AFailedDecodeLeavesNoStatementStepped) {
  queue->write([](Connection& db) {
    db.execute("INSERT INTO t (i) VALUES (1)");
    db.execute("CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT)");
    // SQLite allows NULL in a primary key that is not an INTEGER one, so the row goes in and the
    // failure comes only when it is decoded.
    db.execute("INSERT INTO notes VALUES (NULL, 'no id')");
  });
  auto anyStepped = [](Connection& db) {
    // Walks the prepared statements of the connection, cached ones included. A statement counts as
    // busy once it has been stepped and has neither run to its end nor been reset.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s)) {
      if (sqlite3_stmt_busy(s)) return true;
    }
    return false;
  };
  queue->read([&](Connection& db) {
    EXPECT_THROW(db.fetchOne<std::string>("SELECT i FROM t"), RowDecodingError);
    EXPECT_FALSE(anyStepped(db)) << "fetchOne";
    EXPECT_THROW(db.fetchRecord<Note>("SELECT * FROM notes"), RowDecodingError);
    EXPECT_FALSE(anyStepped(db)) << "fetchRecord";
  });
}

TEST_F(Toolkit, ArgumentCountMustMatch) {
  EXPECT_THROW(queue->write([](Connection& db) { db.execute("INSERT INTO t (i) VALUES (?)", {1, 2}); }),
               DatabaseError);
}

TEST(ConnectionSetUp, StepsRunInOrderAndAFailureAbortsTheOpening) {
  std::vector<std::string> ran;
  Configuration configuration;
  configuration.prepareDatabase = {
      [&](Connection&) { ran.push_back("first"); },
      [&](Connection& db) {
        ran.push_back("second");
        db.execute("PRAGMA no_such_thing = ON; SELECT * FROM missing");
      },
      [&](Connection&) { ran.push_back("third"); },
  };
  EXPECT_THROW(DatabaseQueue::inMemory(configuration), DatabaseError);
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(DatabasePool, ReadersSeeTheLastCommitWhileAWriteIsOpen) {
  TempFolder folder;
  DatabasePool pool((folder.path() / "pool.sqlite").string(), Configuration{});
  pool.write([](Connection& db) { db.execute("CREATE TABLE t (v INTEGER)"); });
  EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne<std::string>("PRAGMA journal_mode"); }), "wal");
  // Unlike the queue, the pool allows a read inside a write, because the read uses another
  // connection. A write inside a write still throws, as the last check shows.
  pool.write([&](Connection& db) {
    db.execute("INSERT INTO t (v) VALUES (1)");
    // Another connection does not see the uncommitted row, and is not blocked by it.
    EXPECT_EQ(pool.read([](Connection& r) { return r.fetchOne<std::int64_t>("SELECT count(*) FROM t"); }), 0);
  });
  EXPECT_EQ(pool.read([](Connection& r) { return r.fetchOne<std::int64_t>("SELECT count(*) FROM t"); }), 1);
  // Checked while the pool is open: SQLite normally removes the WAL file when the last connection
  // closes.
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "pool.sqlite-wal"));
  EXPECT_THROW(pool.write([&](Connection&) { pool.write([](Connection&) {}); }), std::logic_error);
}

TEST(DatabasePool, ReadsInsideASnapshotSeeTheLibraryAsItBegan) {
  TempFolder folder;
  DatabasePool pool((folder.path() / "pool.sqlite").string(), Configuration{});
  pool.write([](Connection& db) { db.execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"); });
  // A count always returns a row, so the optional can be dereferenced. The helper names no
  // connection: the calling thread decides whether it joins a snapshot.
  auto count = [&] { return *pool.read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT count(*) FROM t"); }); };
  auto insert = [&] { pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (1)"); }); };
  pool.snapshot([&](Connection&) {
    EXPECT_EQ(count(), 1);
    // Commits on the writer while the snapshot is open. From here on this thread goes on counting
    // 1, and a thread outside the snapshot counts 2.
    insert();
    EXPECT_EQ(count(), 1) << "a read of the same thread joins the snapshot";
    EXPECT_EQ(pool.snapshot([&](Connection&) { return count(); }), 1) << "so does a snapshot inside it";
    std::int64_t elsewhere = 0;
    // Joined at once, so the result is complete before it is compared.
    std::thread([&] { elsewhere = count(); }).join();
    EXPECT_EQ(elsewhere, 2) << "another thread's read does not";
  });
  EXPECT_EQ(count(), 2);
  // A snapshot left by an exception ends all the same, its connection back in the pool.
  EXPECT_THROW(pool.snapshot([&](Connection&) {
    count();
    throw std::runtime_error("tool failed");
  }), std::runtime_error);
  insert();
  // Two rows from before and the one just inserted make 3. Had the failed snapshot stayed open on
  // this thread, the count would still be 2.
  EXPECT_EQ(pool.snapshot([&](Connection& db) {
    EXPECT_TRUE(db.isInsideTransaction());
    return count();
  }), 3);
}

TEST(DatabasePool, ConcurrentReadersAndWritersSeeWholeTransactions) {
  TempFolder folder;
  DatabasePool pool((folder.path() / "pool.sqlite").string(), Configuration{});
  pool.write([](Connection& db) { db.execute("CREATE TABLE t (v INTEGER)"); });
  std::vector<std::thread> threads;
  // Atomic because four readers may add to it at once; it is checked in the main thread after the
  // joins.
  std::atomic<int> torn{0};
  // Four writers of 50 transactions with two rows each leave 4 * 50 * 2 = 400 rows, so the final
  // count also shows that no write was lost when the threads competed.
  for (int w = 0; w < 4; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (1); INSERT INTO t VALUES (-1)"); });
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        // Each write adds two rows that sum to zero: a reader never sees half of one.
        auto sum = pool.read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT total(v) FROM t"); });
        if (sum.value_or(0) != 0) ++torn;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT count(*) FROM t"); }), 400);
}

TEST(DatabasePool, ReadOnlyPoolCreatesNothingAndRefusesWrites) {
  TempFolder folder;
  Configuration readonly;
  readonly.readonly = true;
  // Creating the pool on a missing file does not throw; the first read does. In read-only mode the
  // file must not appear as a side effect.
  DatabasePool absent((folder.path() / "absent.sqlite").string(), readonly);
  EXPECT_THROW(absent.read([](Connection&) {}), DatabaseError);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "absent.sqlite"));

  {
    // The inner scope closes the writable pool before the same file is opened again as read-only.
    DatabasePool writable((folder.path() / "db.sqlite").string(), Configuration{});
    writable.write([](Connection& db) { db.execute("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (4)"); });
  }
  DatabasePool pool((folder.path() / "db.sqlite").string(), readonly);
  EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne<std::int64_t>("SELECT v FROM t"); }), 4);
  // The refusal is a DatabaseError here, not the logic_error of nested access: the call is well
  // placed, but the database may not be changed.
  EXPECT_THROW(pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (5)"); }), DatabaseError);
}

}  // namespace
}  // namespace vorn
