// One contract suite for the system clock and the virtual clock, so the fake cannot drift
// from what the real one does; then what only the fake does.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The parameter selects the clock: true builds a FakeClock, false leaves fake_ null and uses the
// system clock. Tests can thus check fake_ for steps that only the fake needs.
class ClockContractTest : public testing::TestWithParam<bool> {
 protected:
  ClockContractTest() : fake_(GetParam() ? std::make_unique<FakeClock>() : nullptr) {}
  const ContinuousClock& clock() const { return fake_ ? *fake_ : ContinuousClock::system(); }
  std::unique_ptr<FakeClock> fake_;
};

TEST_P(ClockContractTest, NowNeverGoesBackward) {
  ClockInstant first = clock().now();
  ClockInstant second = clock().now();
  EXPECT_LE(first, second);
}

// True means the deadline was reached. A deadline equal to now counts as reached, as does one a
// second ago.
TEST_P(ClockContractTest, PastDeadlineReturnsAtOnce) {
  std::stop_source source;
  EXPECT_TRUE(clock().sleepUntil(clock().now(), source.get_token()));
  EXPECT_TRUE(clock().sleepUntil(ClockInstant{clock().now().sinceStart - 1s}, source.get_token()));
}

// The stop request is looked at before the deadline, so it wins even when there is nothing left to
// wait for.
TEST_P(ClockContractTest, StopRequestedBeforehandReturnsFalseEvenForPastDeadline) {
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(clock().sleepUntil(clock().now() + 1h, source.get_token()));
  EXPECT_FALSE(clock().sleepUntil(clock().now(), source.get_token()));
}

TEST_P(ClockContractTest, StopWakesALongSleepAtOnce) {
  std::stop_source source;
  // Starts as true so that the false expected below can only come from the sleeper.
  bool reached = true;
  std::jthread sleeper([&] { reached = clock().sleepUntil(clock().now() + 24h, source.get_token()); });
  // Makes sure the fake's sleeper is really waiting. On the system clock the stop may come first,
  // which gives false as well.
  if (fake_) fake_->waitForSleepers(1);
  source.request_stop();
  // Joining first makes the plain bool safe to read from this thread.
  sleeper.join();
  EXPECT_FALSE(reached);
}

INSTANTIATE_TEST_SUITE_P(SystemAndFake, ClockContractTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Fake" : "System"; });

TEST(FakeClockTest, SleeperWakesOnlyWhenAdvancedToItsDeadline) {
  FakeClock clock;
  std::atomic<bool> woke = false;
  ClockInstant deadline = clock.now() + 300ms;
  // A default stop_token can never be triggered, so only the clock can end this sleep.
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.sleepUntil(deadline, std::stop_token()));
    woke = true;
  });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(299ms);
  EXPECT_EQ(clock.sleeperCount(), 1u);  // still asleep: the deadline is 1 ms away
  EXPECT_FALSE(woke);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now(), deadline);
}

TEST(FakeClockTest, AdvanceToNextDeadlineWakesTheEarliestSleeper) {
  FakeClock clock;
  ClockInstant start = clock.now();
  // With nobody asleep there is no deadline to move to, and the call reports false.
  EXPECT_FALSE(clock.advanceToNextDeadline());
  std::jthread late([&] { clock.sleepUntil(start + 5s, std::stop_token()); });
  std::jthread early([&] { clock.sleepUntil(start + 2s, std::stop_token()); });
  // Both sleepers must be registered first. If only the 5 s one were, the clock would jump past
  // the 2 s deadline.
  ASSERT_TRUE(clock.waitForSleepers(2));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  early.join();
  EXPECT_EQ(clock.now(), start + 2s);
  EXPECT_TRUE(clock.waitForSleepers(1));
  ASSERT_TRUE(clock.advanceToNextDeadline());
  late.join();
  EXPECT_EQ(clock.now(), start + 5s);
}

TEST(SleepTest, SleepsOnTheClockInForce) {
  FakeClock clock;
  ScopedClock scoped(clock);
  ClockInstant start = clock.now();
  // The worker is given no clock, yet it sleeps on the fake one, so the scoped clock also applies
  // to threads other than the one that set it.
  std::jthread worker([] { sleepFor(1200ms); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(1200ms);
  worker.join();
  EXPECT_EQ(clock.now() - start, 1200ms);
}

TEST(SleepTest, CancellationBeforeTheSleepThrows) {
  FakeClock clock;
  ScopedClock scoped(clock);
  std::stop_source source;
  ScopedStopToken bound(source.get_token());

  source.request_stop();
  // Neither call has any time to wait, so the exception shows that cancellation is checked even
  // when no sleep is needed.
  EXPECT_THROW(sleepFor(0ms), CancellationError);
  EXPECT_THROW(sleepUntil(clock.now()), CancellationError);
}

// Outside any ScopedStopToken the current token has no stop state, so code that checks for
// cancellation runs on undisturbed.
TEST(SleepTest, WithoutBoundTokenNothingCancels) {
  EXPECT_FALSE(Cancellation::isCancelled());
  EXPECT_NO_THROW(Cancellation::check());
  EXPECT_FALSE(Cancellation::currentToken().stop_possible());
}

}  // namespace
}  // namespace vorn
