/*
 * Exercises work that outlives its handle, the idle check that lets a test step such work without
 * real sleeping, and steps handed from a task to an executor. Where tasks sleep, a fake clock is
 * installed for the scope of the test, so a sleep ends by advancing that clock or by cancelling.
 * The tests wait until the work is asleep or the system is idle, act, and wait again before they
 * look at results. In the executor tests the test thread drives the queue itself while a task
 * blocks in callOn.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Infra/Concurrency/AsyncStream.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

TEST(DetachedTaskTest, DroppingTheHandleNeitherCancelsNorWaits) {
  FakeClock clock;
  ScopedClock scoped(clock);
  std::atomic<bool> finished = false;
  std::optional<DetachedTask<>> handle(DetachedTask<>([&] {
    sleepFor(1s);
    finished = true;
  }));
  // The work must already be asleep here. Otherwise the reset could come before it starts, and the
  // clock could move before the sleep has fixed its deadline.
  ASSERT_TRUE(clock.waitForSleepers(1));
  handle.reset();  // returns at once although the work sleeps
  EXPECT_FALSE(finished);
  clock.advance(1s);
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_TRUE(finished);
  EXPECT_EQ(Parking::taskCount(), 0u);
}

TEST(DetachedTaskTest, CancelEndsTheWorkWithCancellationAndACopyKeepsReferringToIt) {
  FakeClock clock;
  ScopedClock scoped(clock);
  DetachedTask<int> work([] {
    sleepFor(10min);
    return 1;
  });
  DetachedTask<int> same = work;
  ASSERT_TRUE(clock.waitForSleepers(1));
  work.cancel();
  EXPECT_TRUE(same.isCancelled());
  // Waiting through the copy waits for the shared work, which is why the other handle must already
  // report it finished on the next line.
  EXPECT_THROW(same.value(), CancellationError);
  EXPECT_TRUE(work.isFinished());
}

TEST(DetachedTaskTest, ValueGivesTheResultOrTheErrorAndTheMeetingIsInherited) {
  UUID meeting = UUID::random();
  std::optional<UUID> seen;
  DetachedTask<std::string> work;
  {
    VornLog::MeetingScope scope(meeting);
    // The scope closes right after this, perhaps before the work runs, so the meeting has to be
    // taken when the task is created.
    work = DetachedTask<std::string>([&] {
      seen = VornLog::meetingID();
      return std::string("done");
    });
  }
  EXPECT_EQ(work.value(), "done");
  EXPECT_EQ(seen, meeting);

  DetachedTask<> failing([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(ParkingTest, IdleOnlyOnceEveryTaskWaitsOnSomethingThatHasNotHappened) {
  FakeClock clock;
  ScopedClock scoped(clock);
  auto [stream, continuation] = AsyncStream<int>::make();
  std::atomic<int> received = 0;
  std::atomic<int> ticks = 0;
  // Inside the lambda's const call operator a shared_ptr still gives non-const access to the
  // stream, and the closure stays copyable.
  DetachedTask<> consumer([&, stream = std::make_shared<AsyncStream<int>>(std::move(stream))] {
    while (auto value = stream->next()) received += *value;
  });
  DetachedTask<> ticker([&] {
    for (int i = 0; i < 3; ++i) {
      sleepFor(100ms);
      ++ticks;
    }
  });
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(received, 0);
  EXPECT_EQ(ticks, 0);

  // Each step the test takes is fully taken once the system is idle again: no sleeping.
  for (int i = 1; i <= 3; ++i) {
    continuation.yield(i);
    clock.advance(100ms);
    ASSERT_TRUE(Parking::waitUntilIdle());
    EXPECT_EQ(ticks, i);
    // The running sum after step i: 1, then 3, then 6.
    EXPECT_EQ(received, i * (i + 1) / 2);
  }
  EXPECT_EQ(received, 6);
  // Ends the consumer's loop, since next then has no value to give. Without it the wait below
  // would block.
  continuation.finish();
  consumer.wait();
  ticker.wait();
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(Parking::taskCount(), 0u);
}

TEST(ParkingTest, ATaskWaitingForAnotherCountsAsParkedOnlyWhileTheOtherRuns) {
  FakeClock clock;
  ScopedClock scoped(clock);
  std::atomic<bool> outerDone = false;
  DetachedTask<> outer([&] {
    Task<int> inner([] {
      sleepFor(1s);
      return 2;
    });
    EXPECT_EQ(inner.value(), 2);
    outerDone = true;
  });
  // Idle although outer is not asleep itself: it is blocked on inner, which is.
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_FALSE(outerDone);
  clock.advance(1s);
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_TRUE(outerDone);
}

TEST(ExecutorCallTest, AStepRunsOnTheExecutorAndItsResultOrErrorComesBack) {
  SerialExecutor main;
  DetachedTask<int> work([&] {
    int a = callOn(main, [&] {
      EXPECT_TRUE(main.isCurrent());
      return 20;
    });
    try {
      callOn(main, []() -> int { throw std::logic_error("refused"); });
    } catch (const std::logic_error&) {
      a += 1;
    }
    return a + callOn(main, [] { return 1; });
  });
  int steps = 0;
  // Each callOn queues one step and blocks the task, so idle means a step is waiting or the work
  // is over. Three steps are drained, the throwing one included, and the value is 20 + 1 + 1 = 22.
  while (!work.isFinished()) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    steps += static_cast<int>(main.drain());
  }
  EXPECT_EQ(work.value(), 22);
  EXPECT_EQ(steps, 3);
  // On the executor's own thread the step runs inline.
  main.post([&] { EXPECT_EQ(callOn(main, [] { return 5; }), 5); });
  // This thread is the executor while it drains, so a callOn that queued its step and waited would
  // wait for itself.
  main.drain();
}

TEST(ExecutorCallTest, CancellingTheWaiterEndsItsWaitAndTheStepStillRunsAlone) {
  SerialExecutor main;
  std::atomic<bool> stepRan = false;
  DetachedTask<> work([&] { callOn(main, [&] { stepRan = true; }); });
  // Makes sure the step is queued and the task is waiting for it before the cancel.
  ASSERT_TRUE(Parking::waitUntilIdle());
  work.cancel();
  EXPECT_THROW(work.value(), CancellationError);
  EXPECT_FALSE(stepRan);
  main.drain();
  EXPECT_TRUE(stepRan);
}

}  // namespace
}  // namespace vorn
