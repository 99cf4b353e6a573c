/*
 * Checks what UnifiedLogSlice::collect returns when the system log store and, for the time-out
 * cases, the clock are fakes. The plain tests fill a Store with entries, call collect on the
 * test's own thread and compare the JSON lines, the entry count and the skip reason. The time-out
 * tests go through BlockedSlice, which holds the store's enumeration while collect runs on a
 * second thread, so the test decides which comes first, the deadline or the worker's end. Both
 * fakes are in force only while their scope objects live, so each case builds fresh ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics/UnifiedLogSlice.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeSystemLogStore.hpp"

namespace vorn {
namespace {

using namespace std::chrono;
using Kind = SystemLogEntry::Kind;
using Level = SystemLogEntry::Level;

constexpr std::string_view kSubsystem = "app.vorn.Vorn";
// Far enough back that the fixed dates below lie inside the period.
constexpr std::int64_t kAllHours = 24 * 365 * 100;
// Shared by every entry that sets no date of its own, which is why the expected lines end in the
// same ts, 2025-03-07T09:05:03Z.
const system_clock::time_point kDate = sys_days{2025y / March / 7} + 9h + 5min + 3s;

SystemLogEntry entry(std::string message, Level level = Level::notice, Kind kind = Kind::logMessage,
                     std::string subsystem = std::string(kSubsystem)) {
  return SystemLogEntry{kind, level, kDate, "persistence", "Vorn", std::move(subsystem), std::move(message)};
}

// The newline that ends the data adds no empty last element, and a last line without one would
// count just the same; a test that cares about the final newline has to look at the data itself.
std::vector<std::string> lines(const std::string& data) {
  std::vector<std::string> out;
  std::istringstream in(data);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A store in force for one test.
struct Store {
  // Declared before the scope, whose initializer reads it.
  std::shared_ptr<FakeSystemLogStore> fake = std::make_shared<FakeSystemLogStore>();
  ScopedSystemLogStore scope{fake};
};

TEST(UnifiedLogSlice, KeepsTheOldestNoticeAndAboveMessagesOfTheSubsystemUpToTheLimit) {
  Store store;
  // 25000 matching messages overrun the limit of 20000. The seven unwanted entries after every
  // thousandth message put 140 of them among the first 20000 matches, so a slice that counted them
  // towards the limit would stop short of m19999.
  for (int i = 0; i < 25000; ++i) {
    store.fake->entries.push_back(entry("m" + std::to_string(i)));
    // Neither written nor counted: lower levels, records that are no messages, others' entries.
    if (i % 1000 == 0) {
      store.fake->entries.push_back(entry("debug", Level::debug));
      store.fake->entries.push_back(entry("info", Level::info));
      store.fake->entries.push_back(entry("undefined", Level::undefined));
      store.fake->entries.push_back(entry("activity", Level::notice, Kind::activity));
      store.fake->entries.push_back(entry("boundary", Level::error, Kind::boundary));
      store.fake->entries.push_back(entry("signpost", Level::fault, Kind::signpost));
      store.fake->entries.push_back(entry("other", Level::fault, Kind::logMessage, "app.vorn.Other"));
    }
  }

  const UnifiedLogSlice::Outcome outcome =
      UnifiedLogSlice::collect(kSubsystem, kAllHours, 20, UnifiedLogSlice::defaultLimit);

  ASSERT_TRUE(outcome.data);
  EXPECT_FALSE(outcome.skipReason);
  EXPECT_EQ(outcome.entryCount, 20000);
  const std::vector<std::string> written = lines(*outcome.data);
  ASSERT_EQ(written.size(), 20000u);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Line i has to carry message i, which shows in one comparison that the order is oldest first,
    // that nothing is missing and that the cut falls at the new end.
    const std::string expected = R"({"category":"persistence","level":"notice","message":"m)" + std::to_string(i) +
                                 R"(","process":"Vorn","subsystem":"app.vorn.Vorn","ts":"2025-03-07T09:05:03Z"})";
    ASSERT_EQ(written[i], expected) << "line " << i;
  }
  EXPECT_EQ(outcome.data->back(), '\n');
}

TEST(UnifiedLogSlice, WritesEachLevelAndEscapesEverySlash) {
  Store store;
  SystemLogEntry error = entry("saved /tmp/a/b.jsonl \"quoted\"", Level::error);
  // Rounding to the nearest second would give 09:05:04; the expected line still says 09:05:03.
  error.date = kDate + 999ms;  // whole seconds, cut
  error.category = "models";
  error.process = "vorn-mcp";
  store.fake->entries = {error, entry("f", Level::fault)};

  const UnifiedLogSlice::Outcome outcome = UnifiedLogSlice::collect(kSubsystem, kAllHours, 20, 10);

  EXPECT_EQ(*outcome.data,
            R"({"category":"models","level":"error","message":"saved \/tmp\/a\/b.jsonl \"quoted\"","process":"vorn-mcp",)"
            R"("subsystem":"app.vorn.Vorn","ts":"2025-03-07T09:05:03Z"})"
            "\n"
            R"({"category":"persistence","level":"fault","message":"f","process":"Vorn","subsystem":"app.vorn.Vorn",)"
            R"("ts":"2025-03-07T09:05:03Z"})"
            "\n");
  EXPECT_EQ(outcome.entryCount, 2);
}

TEST(UnifiedLogSlice, ALimitBelowTwoTakesOneLine) {
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}, INT64_MIN}) {
    Store store;
    store.fake->entries = {entry("a"), entry("b"), entry("c")};
    const UnifiedLogSlice::Outcome outcome = UnifiedLogSlice::collect(kSubsystem, kAllHours, 20, limit);
    ASSERT_TRUE(outcome.data) << limit;
    EXPECT_EQ(lines(*outcome.data).size(), 1u) << limit;
    EXPECT_EQ(outcome.entryCount, 1) << limit;
  }
}

TEST(UnifiedLogSlice, NoMatchGivesEmptyDataAndNoReason) {
  Store store;
  store.fake->entries = {entry("debug", Level::debug), entry("other", Level::notice, Kind::logMessage, "x")};
  // The data is present but empty, unlike a failure, where it is absent and a reason stands in its
  // place.
  EXPECT_EQ(UnifiedLogSlice::collect(kSubsystem, kAllHours, 20, 10), (UnifiedLogSlice::Outcome{"", std::nullopt, 0}));
}

TEST(UnifiedLogSlice, AsksTheStoreForTheSubsystemFromHoursAgo) {
  Store store;
  // The slice reads the time somewhere between these two readings, so the start it asks for must
  // lie between both of them less 24 hours.
  const auto before = system_clock::now();
  UnifiedLogSlice::collect(kSubsystem, 24, 20, 10);
  const auto after = system_clock::now();

  const auto requests = store.fake->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, kSubsystem);
  EXPECT_GE(requests[0].second, before - 24h);
  EXPECT_LE(requests[0].second, after - 24h);
}

TEST(UnifiedLogSlice, HoursBeyondTheClocksRangeStartAtItsEnds) {
  Store store;
  store.fake->entries = {entry("a")};
  // So many hours back is before the earliest time the clock can hold, so the start is held there
  // and the 2025 entry counts. The most negative value points as far ahead instead, and nothing is
  // that late.
  EXPECT_EQ(UnifiedLogSlice::collect(kSubsystem, INT64_MAX, 20, 10).entryCount, 1);
  EXPECT_EQ(UnifiedLogSlice::collect(kSubsystem, INT64_MIN, 20, 10).entryCount, 0);
  const auto requests = store.fake->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second, system_clock::time_point::min());
  EXPECT_EQ(requests[1].second, system_clock::time_point::max());
}

TEST(UnifiedLogSlice, AStoreFailureIsItsDomainAndCode) {
  struct Row {
    bool onOpen;
    const char* domain;
    std::int64_t code;
    const char* reason;
  };
  const Row rows[] = {
      {true, "D", 5, "D#5"},
      {false, "D", 5, "D#5"},
      {true, "NSPOSIXErrorDomain", 13, "NSPOSIXErrorDomain#13"},
      {false, "OSLogErrorDomain", -1, "OSLogErrorDomain#-1"},
  };
  for (const Row& row : rows) {
    Store store;
    // A matching entry is there in every row, yet the expected outcome has no data and a count of
    // 0, even when the store opens and only the enumeration fails.
    store.fake->entries = {entry("a")};
    (row.onOpen ? store.fake->openFailure : store.fake->enumerationFailure) =
        FakeSystemLogStore::Failure{row.domain, row.code};
    EXPECT_EQ(UnifiedLogSlice::collect(kSubsystem, kAllHours, 20, 10),
              (UnifiedLogSlice::Outcome{std::nullopt, row.reason, 0}))
        << row.reason << (row.onOpen ? " on open" : " on enumeration");
  }
}

// A slice whose store holds its enumeration until released, collected on a thread of its
// own while the test drives the fake clock.
class BlockedSlice {
 public:
  explicit BlockedSlice(double timeout) {
    store_.fake->entries = {entry("late")};
    // Must come before the thread starts, or the worker could finish before the test has set up
    // its race.
    store_.fake->block();
    caller_ = std::thread([this, timeout] { outcome_ = UnifiedLogSlice::collect(kSubsystem, kAllHours, timeout, 10); });
    EXPECT_TRUE(store_.fake->waitUntilHeld());
  }
  ~BlockedSlice() {
    // A test that ran into the time-out has never released the store, and the held worker would
    // keep both waits below from ending. Tests that did release it simply do so again.
    store_.fake->release();
    if (caller_.joinable()) caller_.join();
    // The worker runs to its end whether or not anyone still waits for it.
    EXPECT_TRUE(Parking::waitUntilIdle());
    EXPECT_EQ(store_.fake->finishedEnumerations(), 1u);
  }

  FakeClock& clock() { return clock_; }
  void release() { store_.fake->release(); }
  // Callable once, since it joins the thread and a second join would throw. The join also makes it
  // sound to read outcome_, which the other thread writes.
  UnifiedLogSlice::Outcome outcome() {
    caller_.join();
    return *outcome_;
  }

 private:
  // Members are destroyed in reverse order, so the clock and the store outlast the scopes that put
  // them in force.
  FakeClock clock_;
  ScopedClock clockScope_{clock_};
  Store store_;
  std::optional<UnifiedLogSlice::Outcome> outcome_;
  std::thread caller_;
};

TEST(UnifiedLogSlice, AWorkerSlowerThanTheTimeoutIsLeftBehind) {
  {
    BlockedSlice slice(20);
    // The caller has to be asleep on the fake clock before time moves, so that the 19 seconds
    // count towards its deadline.
    ASSERT_TRUE(slice.clock().waitForSleepers(1));
    slice.clock().advance(19s);
    EXPECT_EQ(slice.clock().sleeperCount(), 1u);
    slice.clock().advance(1s);
    EXPECT_EQ(slice.outcome(), (UnifiedLogSlice::Outcome{std::nullopt, "timeout after 20s", 0}));
  }
  {
    // The wait keeps the fraction while the reason drops it: still asleep at 2 s, over at 2.9 s,
    // reported as 2s.
    BlockedSlice slice(2.9);
    ASSERT_TRUE(slice.clock().waitForSleepers(1));
    slice.clock().advance(2s);
    EXPECT_EQ(slice.clock().sleeperCount(), 1u);
    slice.clock().advance(900ms);
    EXPECT_EQ(slice.outcome(), (UnifiedLogSlice::Outcome{std::nullopt, "timeout after 2s", 0}));
  }
}

TEST(UnifiedLogSlice, AWorkerThatFinishesInTimeEndsTheWaitAtOnce) {
  BlockedSlice slice(20);
  // The clock is never advanced, so only the worker's end can wake the caller.
  ASSERT_TRUE(slice.clock().waitForSleepers(1));
  slice.release();
  const UnifiedLogSlice::Outcome outcome = slice.outcome();
  EXPECT_EQ(outcome.entryCount, 1);
  EXPECT_FALSE(outcome.skipReason);
}

TEST(UnifiedLogSlice, TimeoutsWithoutAWholeSecondValueAreHeldToOneOrToNone) {
  // No wait at all: the time-out has passed before the worker could finish.
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Immediate {
    double timeout;
    const char* reason;
  };
  // NaN and values below the 64-bit range read as 0s. Those inside it are cut towards zero, so
  // -2.5 gives -2s, and -0x1p63, exactly the lowest 64-bit integer, is printed in full.
  const Immediate immediate[] = {
      {nan, "timeout after 0s"},     {-inf, "timeout after 0s"},   {-1e300, "timeout after 0s"},
      {-0x1p64, "timeout after 0s"}, {0, "timeout after 0s"},      {-2.5, "timeout after -2s"},
      {-0x1p63, "timeout after -9223372036854775808s"},
  };
  for (const Immediate& row : immediate) {
    // Nothing releases the store or moves the clock before the outcome is read, so a caller that
    // waited at all would hang here.
    BlockedSlice slice(row.timeout);
    EXPECT_EQ(slice.outcome(), (UnifiedLogSlice::Outcome{std::nullopt, row.reason, 0})) << row.timeout;
  }

  // Too long to count: the caller waits for the worker however long it takes.
  for (double timeout : {inf, 1e300, 0x1p63, 1e10}) {
    // 0x1p63 is one more than the largest 64-bit integer. 1e10 seconds would fit, but counted in
    // nanoseconds it is 1e19, above the limit of about 9.22e18.
    BlockedSlice slice(timeout);
    ASSERT_TRUE(slice.clock().waitForSleepers(1));
    // A hundred years is about 3.15e9 seconds, short of even the smallest time-out here, so the
    // caller must still be asleep.
    slice.clock().advance(hours(24 * 365 * 100));
    EXPECT_EQ(slice.clock().sleeperCount(), 1u) << timeout;
    slice.release();
    EXPECT_EQ(slice.outcome().entryCount, 1) << timeout;
  }
}

}  // namespace
}  // namespace vorn
