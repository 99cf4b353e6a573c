// The tap when memory runs out: a stream's queue that cannot grow, or cannot be had at
// all, costs that stream's audio (counted) or that stream (counted), never the process.
// This binary replaces operator new so that a test can refuse large allocations.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Platform/Linux/PulseConnection.hpp"
#include "Platform/Linux/PulseTapMixer.hpp"
#include "Platform/SystemAudio.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/SoundServer.hpp"
#include "support/TempFolder.hpp"
#include "support/Tones.hpp"

namespace {
// Allocations of at least this many bytes are refused, on every thread.
std::atomic<std::size_t> refusedFrom{SIZE_MAX};
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (size >= refusedFrom.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace vorn {
namespace {

using namespace std::chrono_literals;
using pulse::TapMixer;

constexpr std::int64_t kFragment = 1024;
constexpr std::int64_t kRate = 48000;

struct Refusing {
  explicit Refusing(std::size_t bytes) { refusedFrom.store(bytes); }
  ~Refusing() { refusedFrom.store(SIZE_MAX); }
};

// Held back 1.5 s with no memory to grow its queue: the stream keeps what fits and drops
// the rest, counted; the sum goes on.
TEST(PulseTapMemory, AQueueThatCannotGrowDropsItsOldestAudioCounted) {
  TapMixer mixer(1, {.margin = 2 * kFragment, .widestMargin = kRate, .longestWait = 2 * kRate,
                     .furthestAhead = 2 * kRate, .serverKeeps = kRate, .mostQueued = 20 * kRate},
                 4096);
  std::int64_t present = kFragment, mixed = 0;
  const auto tick = [&] {
    present += kFragment;
    mixer.advance(present, [&](const float*, std::int64_t frames, std::int64_t) { mixed += frames; });
  };
  tick();
  TapMixer::Input* stream = mixer.add(mixer.makeInput());
  std::vector<float> samples(kFragment, 0.5f);
  std::int64_t next = 0;
  for (int i = 0; i < 10; ++i, next += kFragment) {
    mixer.push(stream, samples.data(), kFragment, next, present);
    tick();
  }
  for (int i = 0; i < 70; ++i) tick();  // held back
  const std::int64_t queued = mixer.queueCapacity();
  {
    const Refusing refusing(64 * 1024);
    for (int i = 0; i < 70; ++i, next += kFragment) mixer.push(stream, samples.data(), kFragment, next, present);
  }
  EXPECT_EQ(mixer.queueCapacity(), queued) << "the queue could not grow";
  EXPECT_EQ(mixer.droppedFrames(), 70 * kFragment - queued) << "what did not fit is counted";
  for (int i = 0; i < 100; ++i) tick();
  EXPECT_GT(mixed, 120 * kFragment) << "the sum went on";
}

// A stream that starts while no memory is left for its queue is left out, counted, and the
// tap goes on with the others; the next stream that starts joins.
class TapLeavesOutTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    server_.emplace(GetParam(), std::vector<std::string>{});
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    testing::writeTone(temp_ / "a.raw", 1000, 0.25, 30);
  }

  // Waits until the server lists `count` playback streams.
  static bool awaitStreams(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pulse::Connection::shared().sinkInputs().size() >= count) return true;
      std::this_thread::yield();
    }
    return false;
  }
  // Waits until the tap records `count` application streams.
  static bool awaitMonitors(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t monitors = 0;
      for (const auto& output : pulse::Connection::shared().sourceOutputs()) {
        monitors += output.name == "vorn-capture-tap" && output.channels != 1 ? 1 : 0;
      }
      if (monitors >= count) return true;
      std::this_thread::yield();
    }
    return false;
  }

  testing::TempFolder temp_;
  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, TapLeavesOutTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(TapLeavesOutTest, AStreamWithoutMemoryForItsQueueIsLeftOutAndCounted) {
  auto first = testing::playTone(temp_ / "a.raw", "com.example.a");
  ASSERT_TRUE(awaitStreams(1));
  SystemAudioTapRequest request;
  request.processes = {pulse::Connection::shared().sinkInputs().front().index};
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  auto tap = SystemAudio::system().startTap(request, [](const AudioInputBuffer&) {});
  ASSERT_TRUE(awaitMonitors(1));
  {
    // A new stream's queue, half a second of 48-kHz stereo floats, is 192 kB; nothing
    // else the tap does asks for as much.
    const Refusing refusing(128 * 1024);
    auto second = testing::playTone(temp_ / "a.raw", "com.example.a");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tap->streamsLeftOut() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  EXPECT_EQ(tap->streamsLeftOut(), 1);
  auto third = testing::playTone(temp_ / "a.raw", "com.example.a");
  EXPECT_TRUE(awaitMonitors(2)) << "the next change tries again";
  tap->stop();
}

}  // namespace
}  // namespace vorn
