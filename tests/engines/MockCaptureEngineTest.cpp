// The simulated capture engine on a virtual clock: its level streams, its folders and its
// silent live audio.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include "Engines/MockCaptureEngine.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The levels of the n-th value, written out independently of the engine.
CaptureLevels expectedAt(int n) {
  // Time is derived from the index, not summed up step by step, so rounding errors do not build
  // up: n = 10 is t = 1.0 s.
  const double t = n / 10.0;
  return {std::min(1.0, 0.7 * std::abs(std::sin(2.1 * t)) + 0.3 * std::abs(std::sin(5.3 * t))),
          std::min(1.0, 0.25 * std::abs(std::sin(4.1 * t)) + 0.6 * std::abs(std::sin(1.7 * t + 1)))};
}

// `from` is the index of the first value in `seen`. The small tolerance allows for a different
// order of floating-point operations in the engine.
void expectLevels(const std::vector<CaptureLevels>& seen, int from = 0) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "value " << i);
    const CaptureLevels expected = expectedAt(from + static_cast<int>(i));
    EXPECT_NEAR(seen[i].microphone, expected.microphone, 1e-12);
    EXPECT_NEAR(seen[i].system, expected.system, 1e-12);
  }
}

// The member order matters: `scoped_` refers to `clock_`, and the engine is built after both and
// destroyed before them.
class MockCaptureEngineTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  ScopedClock scoped_{clock_};
  MockCaptureEngine engine_;
};

TEST_F(MockCaptureEngineTest, LevelsStartAtZeroAndFollowEachStepOfTheClock) {
  // The consumer task writes `seen` while the test body reads it, so both sides take this lock and
  // the test works on copies.
  std::mutex mutex;
  std::vector<CaptureLevels> seen;
  auto snapshot = [&] {
    std::lock_guard lock(mutex);
    return seen;
  };
  auto count = [&] { return snapshot().size(); };
  const std::size_t tasksBefore = Parking::taskCount();
  // The stream is moved into the closure, so it belongs to the consumer task and no one else can
  // read from it.
  Task<void> consumer([&, levels = engine_.levels()]() mutable {
    while (auto value = levels.next()) {
      std::lock_guard lock(mutex);
      seen.push_back(*value);
    }
  });
  // Waiting for idle before looking makes the count reliable. The first value arrives without any
  // advance of the clock.
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(count(), 1u);
  const CaptureLevels first = snapshot()[0];
  // At t = 0 the microphone's sines are both 0, and the system level is 0.6 · sin(1) ≈ 0.50488.
  EXPECT_EQ(first.microphone, 0.0);
  EXPECT_NEAR(first.system, 0.50488, 1e-5);
  EXPECT_EQ(first.system, 0.6 * std::sin(1.0));

  // Splitting each step into 99 ms and 1 ms pins the period to 100 ms. The first value came before
  // the loop, so step n begins with n values and ends with n + 1.
  for (std::size_t step = 1; step <= 25; ++step) {
    clock_.advance(99ms);
    ASSERT_TRUE(Parking::waitUntilIdle());
    ASSERT_EQ(count(), step) << "no value before 100 ms have passed";
    clock_.advance(1ms);
    ASSERT_TRUE(Parking::waitUntilIdle());
    ASSERT_EQ(count(), step + 1);
  }
  expectLevels(snapshot());

  // A consumer cancelled while it waits ends the stream, and the stream its feeder.
  consumer.cancel();
  consumer.value();
  consumer.reset();
  EXPECT_EQ(Parking::taskCount(), tasksBefore);
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(MockCaptureEngineTest, EachReadIsAnIndependentUnboundedStreamFromZero) {
  auto first = engine_.levels();
  for (int step = 0; step < 5; ++step) {
    // The feeder must be asleep on the clock before each advance; otherwise the step could pass
    // before it waits, and a value would be missing.
    ASSERT_TRUE(Parking::waitUntilIdle());
    clock_.advance(100ms);
  }
  ASSERT_TRUE(Parking::waitUntilIdle());

  // Whatever the streams hold now, read until the reader would have to wait.
  auto drain = [](AsyncStream<CaptureLevels>& stream) {
    // Idle here means that the reader has emptied the stream and is parked in next(). Cancelling
    // makes that call return nothing, the loop ends, and value() hands over what was collected. It
    // also waits for the task, which holds `stream` by reference.
    Task<std::vector<CaptureLevels>> reader([&] {
      std::vector<CaptureLevels> values;
      while (auto value = stream.next()) values.push_back(*value);
      return values;
    });
    EXPECT_TRUE(Parking::waitUntilIdle());
    reader.cancel();
    return reader.value();
  };
  auto early = drain(first);
  EXPECT_EQ(early.size(), 6u) << "every value is kept until read";
  expectLevels(early);

  // This stream is opened 500 ms into the virtual time and still begins with value 0: the index
  // counts from the opening of the stream, not from the clock's start.
  auto second = engine_.levels();
  auto late = drain(second);
  EXPECT_EQ(late.size(), 1u);
  expectLevels(late);
}

TEST_F(MockCaptureEngineTest, DroppingAStreamEndsItsTaskThere) {
  const std::size_t tasksBefore = Parking::taskCount();
  {
    auto levels = engine_.levels();
    // Makes sure the feeder is really asleep when the stream is dropped. Nobody advances the clock
    // after this, so the drop itself has to wake it.
    ASSERT_TRUE(clock_.waitForSleepers(1));
    EXPECT_EQ(Parking::taskCount(), tasksBefore + 1);
  }
  EXPECT_EQ(Parking::taskCount(), tasksBefore) << "the feeder was joined when the stream went";
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

TEST_F(MockCaptureEngineTest, StopGivesANewEmptyAudioFolderInTheTemporaryFolder) {
  testing::TempFolder temp;
  FakeProcessInfo process;
  process.temporary = temp.path();
  ScopedProcessInfo scoped(process);

  // One start is followed by two stops: the second stop still succeeds and gives a folder of its
  // own.
  engine_.start(CaptureSourceKind::microphoneOnly{});
  auto first = engine_.stop();
  auto second = engine_.stop();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& audio : {*first, *second}) {
    SCOPED_TRACE(audio.string());
    EXPECT_EQ(audio.filename(), "audio");
    // The layout is <temporary>/vorn-mock-<UUID>/audio, so the temporary folder is two levels up.
    EXPECT_EQ(audio.parent_path().parent_path(), temp.path());
    const std::string folder = audio.parent_path().filename().string();
    // The prefix has 10 characters, hence substr(10) below. This is an ASSERT because substr
    // throws on a shorter name.
    ASSERT_TRUE(folder.starts_with("vorn-mock-"));
    auto id = UUID::parse(folder.substr(10));
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(folder.substr(10), id->uuidString()) << "upper case";
    EXPECT_TRUE(std::filesystem::is_directory(audio));
    EXPECT_TRUE(std::filesystem::is_empty(audio));
  }
}

TEST_F(MockCaptureEngineTest, LiveAudioNeverYieldsAndACancelledConsumerGetsNone) {
  // The consumer parks in next() and stays there; the cancel below is what releases it, with an
  // empty optional.
  Task<std::optional<LiveAudioChunk>> consumer([stream = engine_.liveAudio()]() mutable { return stream.next(); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_FALSE(consumer.isFinished()) << "the stream is never finished";
  consumer.cancel();
  EXPECT_EQ(consumer.value(), std::nullopt);
}

}  // namespace
}  // namespace vorn
