/*
 * Tests a handle that owns running work: value returns the result or rethrows the error, cancel
 * interrupts a sleep, and replacing or destroying the handle cancels the work and joins it. Tests
 * with sleeping work install a fake clock and wait until the sleeper is registered before they
 * cancel or drop anything, so the outcome does not hang on how fast a thread starts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <string>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(TaskTest, ValueGivesTheResultOrRethrowsTheError) {
  Task<int> answer([] { return 42; });
  EXPECT_EQ(answer.value(), 42);

  Task<std::string> failing([]() -> std::string { throw std::runtime_error("disk full"); });
  // EXPECT_THROW checks only the type, so the inner handler checks the message and rethrows.
  EXPECT_THROW(
      try { failing.value(); } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "disk full");
        throw;
      },
      std::runtime_error);

  Task<void> nothing([] {});
  EXPECT_NO_THROW(nothing.value());
  EXPECT_TRUE(nothing.isFinished());
}

TEST(TaskTest, CancelDuringALongSleepEndsWithCancellationAndTheClockUnmoved) {
  FakeClock clock;
  ScopedClock scoped(clock);
  ClockInstant start = clock.now();
  std::atomic<bool> passedTheSleep = false;
  Task<int> work([&] {
    sleepFor(10min);
    passedTheSleep = true;
    return 1;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  work.cancel();
  EXPECT_TRUE(work.isCancelled());
  EXPECT_THROW(work.value(), CancellationError);
  EXPECT_FALSE(passedTheSleep);
  // The sleep ended by cancellation and not because its time had passed.
  EXPECT_EQ(clock.now(), start);
}

TEST(TaskTest, ReplacingTheWorkCancelsAndJoinsThePreviousOne) {
  FakeClock clock;
  ScopedClock scoped(clock);
  std::atomic<int> ended = 0;
  std::atomic<bool> firstCancelled = false;
  Task<void> slot([&] {
    try {
      sleepFor(1h);
    } catch (const CancellationError&) {
      firstCancelled = true;
    }
    ++ended;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  // The new task is built before the assignment cancels the old one, so both may run at once and
  // ended has to be atomic.
  slot = Task<void>([&] { ++ended; });
  // The assignment returned only after the first thread had ended.
  EXPECT_TRUE(firstCancelled);
  slot.wait();
  EXPECT_EQ(ended, 2);
}

TEST(TaskTest, DestroyingTheHandleCancelsAndLeavesNoThreadBehind) {
  FakeClock clock;
  ScopedClock scoped(clock);
  std::atomic<bool> ended = false;
  {
    Task<void> work([&] {
      // Its destructor runs while the cancellation unwinds the work, so the end is recorded
      // although nothing after the sleep is reached.
      struct MarkEnd {
        std::atomic<bool>& ended;
        ~MarkEnd() { ended = true; }
      } mark{ended};
      sleepFor(1h);
    });
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock.sleeperCount(), 0u);
}

TEST(TaskTest, WorkMayDropItsOwnHandle) {
  std::optional<Task<void>> slot;
  std::latch handed(1);
  std::promise<bool> dropped;
  slot.emplace([&] {
    // Holds the work back until emplace has returned. Otherwise it could reset the slot while the
    // slot is still being filled.
    handed.wait();
    slot.reset();  // would deadlock if the handle waited for its own thread
    dropped.set_value(true);
  });
  handed.count_down();
  EXPECT_TRUE(dropped.get_future().get());
}

TEST(TaskTest, EmptyHandleIsHarmless) {
  Task<void> empty;
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_TRUE(empty.isFinished());
  empty.cancel();
  empty.wait();
  empty.reset();
}

TEST(TaskTest, ChildWorkInheritsTheMeetingButNotTheCancellation) {
  UUID meeting = UUID::random();
  std::stop_source parentStop;
  // This thread already counts as cancelled when the child is created, so the child must look at a
  // stop state of its own.
  parentStop.request_stop();
  ScopedStopToken parentToken(parentStop.get_token());
  VornLog::MeetingScope scope(meeting);

  Task<std::pair<std::optional<UUID>, bool>> child(
      [] { return std::pair{VornLog::meetingID(), Cancellation::isCancelled()}; });
  auto [seen, cancelled] = child.value();
  EXPECT_EQ(seen, meeting);
  EXPECT_FALSE(cancelled);

  // An inner scope without a meeting hides the outer one, and the new task inherits that absence.
  VornLog::MeetingScope none(std::nullopt);
  Task<std::optional<UUID>> unbound([] { return VornLog::meetingID(); });
  EXPECT_EQ(unbound.value(), std::nullopt);
}

}  // namespace
}  // namespace vorn
