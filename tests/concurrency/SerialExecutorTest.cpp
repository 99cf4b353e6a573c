/*
 * Tests a queue whose jobs run one at a time on whichever thread drives it. In the fixture tests
 * the test thread posts jobs and drains them itself, delays are measured on a fake clock, and the
 * names in ran_ show what ran and in which order. The last two tests let run occupy the test
 * thread while a second thread posts, and a final job requests the stop that makes run return.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Platform/Fake/FakeClock.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class SerialExecutorTest : public testing::Test {
 protected:
  FakeClock clock_;
  // Holds a pointer to clock_, which is therefore declared first and destroyed last.
  SerialExecutor executor_{&clock_};
  std::vector<std::string> ran_;
  // The name is copied into the job, because the job runs after this call has returned.
  auto record(std::string name) {
    return [this, name] { ran_.push_back(name); };
  }
};

TEST_F(SerialExecutorTest, DrainRunsJobsInOrderIncludingThosePostedWhileDraining) {
  executor_.post(record("a"));
  executor_.post([this] {
    ran_.push_back("b");
    EXPECT_TRUE(executor_.isCurrent());
    executor_.post(record("d"));
  });
  executor_.post(record("c"));
  EXPECT_FALSE(executor_.isCurrent());
  // Three queued jobs plus d, which b posts during the drain and which lands behind c.
  EXPECT_EQ(executor_.drain(), 4u);
  EXPECT_EQ(ran_, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(executor_.drain(), 0u);
}

TEST_F(SerialExecutorTest, DelayedJobsFallDueOnTheClockInDeadlineThenPostingOrder) {
  executor_.postAfter(2s, record("late"));
  executor_.postAfter(1s, record("tie1"));
  executor_.postAfter(1s, record("tie2"));
  executor_.postAfter(-5s, record("negative delay"));
  // Only the negative delay is due at once. At 999ms nothing more is, and one millisecond later
  // both ties are.
  EXPECT_EQ(executor_.drain(), 1u);
  clock_.advance(999ms);
  EXPECT_EQ(executor_.drain(), 0u);
  clock_.advance(1ms);
  EXPECT_EQ(executor_.drain(), 2u);
  clock_.advance(1h);
  executor_.drain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"negative delay", "tie1", "tie2", "late"}));
}

TEST_F(SerialExecutorTest, ACancelledDelayedJobNeverRuns) {
  ScheduledJob before = executor_.postAfter(1s, record("cancelled before due"));
  ScheduledJob keep = executor_.postAfter(1s, record("kept"));
  EXPECT_EQ(executor_.pendingCount(), 2u);
  before.cancel();
  EXPECT_TRUE(before.isCancelled());
  EXPECT_EQ(executor_.pendingCount(), 1u);
  clock_.advance(1s);
  // Cancelled by a job that runs first in the same drain, after both fell due.
  ScheduledJob late = executor_.postAfter(1s, record("cancelled while due"));
  // The drain below finds kept, this job and late all due, in that order. Cancellation therefore
  // has to be checked when a job's turn comes, not when the due jobs are found.
  executor_.post([&] { late.cancel(); });
  clock_.advance(1s);
  executor_.drain();
  EXPECT_EQ(ran_, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(executor_.pendingCount(), 0u);
}

TEST_F(SerialExecutorTest, CancellationEndsAJobQuietlyButOtherErrorsSurface) {
  executor_.post([] { throw CancellationError(); });
  executor_.post([] { throw std::runtime_error("broken"); });
  executor_.post(record("after"));
  // The cancelled job is swallowed and the drain goes on. The second error leaves drain with the
  // third job still queued, and the executor must no longer count as current.
  EXPECT_THROW(executor_.drain(), std::runtime_error);
  EXPECT_FALSE(executor_.isCurrent());
  EXPECT_EQ(executor_.drain(), 1u);
  EXPECT_EQ(ran_, (std::vector<std::string>{"after"}));
}

TEST(SerialExecutorRunTest, RunServesJobsPostedFromOtherThreadsUntilStopped) {
  SerialExecutor executor;
  std::vector<int> seen;
  std::stop_source stop;
  std::jthread poster([&] {
    for (int i = 0; i < 100; ++i) executor.post([&, i] { seen.push_back(i); });
    // Posted last, so the hundred jobs run before the stop. They all run on the thread inside run,
    // so seen needs no lock.
    executor.postAfter(0ms, [&] { stop.request_stop(); });
  });
  executor.run(stop.get_token());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

// A poster that waits for each job to run before posting the next finds the driving
// thread sometimes awake after the previous job and sometimes asleep: every post is served
// either way, in order.
TEST(SerialExecutorRunTest, PostsOneAtATimeAreEachServed) {
  SerialExecutor executor;
  std::vector<int> seen;
  std::stop_source stop;
  std::jthread poster([&] {
    for (int i = 0; i < 500; ++i) {
      std::promise<void> ran;
      executor.post([&, i] {
        seen.push_back(i);
        ran.set_value();
      });
      ran.get_future().wait();
    }
    executor.post([&] { stop.request_stop(); });
  });
  executor.run(stop.get_token());
  ASSERT_EQ(seen.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace vorn
