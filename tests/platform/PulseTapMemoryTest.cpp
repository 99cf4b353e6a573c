// The tap when memory runs out: a stream's queue that cannot grow, or cannot be had at
// all, costs that stream's audio (counted) or that stream (counted), never the process.
// This binary replaces operator new so that a test can refuse large allocations.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <string>
#include <vector>

#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseTapMixer.hpp"
#include "Platform/SystemAudio.hpp"
#include "support/Environment.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/Sanitizers.hpp"
#include "support/SoundServer.hpp"
#include "support/SoundServerRelay.hpp"
#include "support/TempFolder.hpp"
#include "support/ToneServerTest.hpp"
#include "support/Tones.hpp"

namespace {
// Allocations of at least this many bytes are refused, on every thread or only on the
// tap's worker (which makes a new stream's queue; the test's own helpers allocate as
// much elsewhere).
std::atomic<std::size_t> refusedFrom{SIZE_MAX};
std::atomic<bool> refusedOnTheWorkerOnly{false};
std::atomic<int> refusalsLeft{-1};  // how many more are refused; -1: all

bool refused(std::size_t size) {
  if (size < refusedFrom.load(std::memory_order_relaxed)) return false;
  if (refusedOnTheWorkerOnly.load(std::memory_order_relaxed)) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::strcmp(name, "vorn.systap") != 0) return false;
  }
  int left = refusalsLeft.load(std::memory_order_relaxed);
  while (left > 0 && !refusalsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
  }
  return left != 0;
}
// AddressSanitizer and ThreadSanitizer bring every form of operator new in their runtimes;
// the nothrow array form a queue grows with is then theirs and never reaches the
// replacement below, so a refusal cannot be staged there.
constexpr bool kSanitizerOwnsNothrowNew = vorn::testing::kBuiltWithSanitizer;
// The largest allocation asked for on a thread while it watches.
thread_local bool watching = false;
thread_local std::size_t largestWatched = 0;
}  // namespace

// The replacements pair malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (watching) largestWatched = std::max(largestWatched, size);
  if (refused(size)) throw std::bad_alloc();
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

// Refuses allocations of at least `bytes`: all of them, or only the first `times`.
struct Refusing {
  explicit Refusing(std::size_t bytes, bool onTheWorkerOnly = false, int times = -1) {
    refusedOnTheWorkerOnly.store(onTheWorkerOnly);
    refusalsLeft.store(times);
    refusedFrom.store(bytes);
  }
  ~Refusing() {
    refusedFrom.store(SIZE_MAX);
    refusedOnTheWorkerOnly.store(false);
    refusalsLeft.store(-1);
  }
  bool used() const { return refusalsLeft.load() == 0; }
};

// The largest allocation the calling thread asks for while it lives.
struct Watching {
  Watching() {
    watching = true;
    largestWatched = 0;
  }
  ~Watching() { watching = false; }
  std::size_t largest() const { return largestWatched; }
};

constexpr TapMixer::Limits kLimits{.margin = 2 * kFragment, .widestMargin = kRate, .longestWait = 5 * kRate,
                                   .furthestAhead = 2 * kRate, .serverKeeps = kRate, .mostQueued = 80 * kRate,
                                   .chunk = kFragment};

// A stereo sum whose clock has begun, with `count` streams joined; what it mixes goes.
struct JoinedStreams {
  explicit JoinedStreams(int count) {
    tick();
    for (int i = 0; i < count; ++i) streams.push_back(mixer.add(mixer.makeInput()));
  }
  void tick() {
    present += kFragment;
    mixer.advance(present, [](const float*, std::int64_t, std::int64_t) {});
  }

  TapMixer mixer{2, kLimits, 4096};
  std::int64_t present = kFragment;
  std::vector<TapMixer::Input*> streams;
};

// A recording's memory grows with its streams only while they hold audio: sixty-four
// streams of an application, all silent but one, take room for the margin each and no
// more, and the one that plays grows its queue only as its sound needs.
TEST(PulseTapMemory, StreamsThatHoldNothingTakeOnlyRoomForTheMargin) {
  JoinedStreams joined(64);
  TapMixer& mixer = joined.mixer;
  const std::int64_t perStream = kLimits.margin + 2 * kFragment;
  EXPECT_LE(mixer.queueCapacity(), 64 * perStream) << "streams that hold nothing";
  std::vector<float> tone(2 * kFragment, 0.5f), silence(2 * kFragment, 0.0f);
  for (std::int64_t next = 0; next < 100 * kFragment; next += kFragment) {
    for (std::size_t i = 0; i < joined.streams.size(); ++i) {
      mixer.push(joined.streams[i], (i == 0 ? tone : silence).data(), kFragment, next, joined.present);
    }
    joined.tick();
  }
  EXPECT_EQ(mixer.droppedFrames(), 0);
  EXPECT_LE(mixer.queueCapacity(), 63 * perStream + mixer.margin() + 2 * kFragment)
      << "sixty-three silent streams and one that plays on time";
}

// Held back 1.5 s with no memory to grow its queue: the stream keeps what fits and drops
// the rest, counted; the sum goes on.
TEST(PulseTapMemory, AQueueThatCannotGrowDropsItsOldestAudioCounted) {
  if (kSanitizerOwnsNothrowNew) {
    GTEST_SKIP() << "the sanitizer's runtime supplies the nothrow operator new[] a queue grows with, "
                    "which this binary's refusing operator new cannot reach";
  }
  TapMixer::Limits limits = kLimits;
  limits.longestWait = 2 * kRate;
  TapMixer mixer(1, limits, 4096);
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
    const Refusing refusing(kFragment * sizeof(float));  // not even a chunk
    for (int i = 0; i < 70; ++i, next += kFragment) mixer.push(stream, samples.data(), kFragment, next, present);
  }
  EXPECT_EQ(mixer.queueCapacity(), queued) << "the queue could not grow";
  EXPECT_EQ(mixer.droppedFrames(), 70 * kFragment - queued) << "what did not fit is counted";
  for (int i = 0; i < 100; ++i) tick();
  EXPECT_GT(mixed, 120 * kFragment) << "the sum went on";
}

// Twenty streams, one held back three seconds while another carries the tone: the queues
// that wait for it grow a chunk at a time on the server's thread (never a large block
// zero-filled there with the lock held), and once the held audio is mixed they give the
// chunks back.
TEST(PulseTapMemory, QueuesGrowByChunksAndShrinkOnceTheHoldIsMixed) {
  JoinedStreams joined(20);
  TapMixer& mixer = joined.mixer;
  const std::vector<TapMixer::Input*>& streams = joined.streams;
  const std::int64_t& present = joined.present;
  const auto tick = [&] { joined.tick(); };
  const std::int64_t idle = mixer.queueCapacity();
  // The others play too, quietly: silence would queue no memory.
  std::vector<float> tone(2 * kFragment, 0.5f), quiet(2 * kFragment, 0.001f);
  std::int64_t next = 0;
  std::size_t largest = 0;
  const auto fragment = [&](bool heldBack) {
    const Watching watching;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (i == 1 && heldBack) continue;
      mixer.push(streams[i], (i == 0 ? tone : quiet).data(), kFragment, next, present);
    }
    tick();
    largest = std::max(largest, watching.largest());
    next += kFragment;
  };
  for (int i = 0; i < 20; ++i) fragment(false);
  for (int i = 0; i < 140; ++i) fragment(true);  // three seconds held back
  const std::int64_t grown = mixer.queueCapacity();
  {
    const Watching watching;
    for (std::int64_t f = next - 140 * kFragment; f < next; f += kFragment) {
      mixer.push(streams[1], quiet.data(), kFragment, f, present);
    }
    largest = std::max(largest, watching.largest());
  }
  for (int i = 0; i < 20; ++i) fragment(false);
  EXPECT_EQ(mixer.droppedFrames(), 0);
  EXPECT_GT(grown, idle + 19 * 2 * kRate) << "the queues waiting for it held the hold";
  EXPECT_LE(largest, kFragment * 2 * sizeof(float)) << "no allocation larger than a fragment on the server's thread";
  // Each keeps room for the margin, which the held stream's wait grew to a second.
  EXPECT_LE(mixer.queueCapacity(), std::max(idle, 20 * (mixer.margin() + 2 * kFragment)))
      << "the hold's chunks went back";
  EXPECT_LT(mixer.queueCapacity(), grown / 2);
}

// An application's twenty streams, nineteen of them silent as a browser's idle tabs are;
// one silent stream is held back ten seconds. The sum waits for it, and the silence the
// other queues hold meanwhile takes no memory: the stream that plays keeps every frame of
// its sound (with silences of its own across the chunks' edges), where it played, and
// nothing is dropped. Before, the silent queues filled the cap and the tone's own queue
// dropped its oldest audio.
TEST(PulseTapMemory, SilentStreamsWaitingForAHeldOneCostTheSoundNothing) {
  TapMixer::Limits limits = kLimits;
  limits.longestWait = 12 * kRate;
  limits.mostQueued = 2 * (12 + 2 + 1) * kRate;  // as the tap has it: twice one held stream's need
  TapMixer mixer(2, limits, 4096);
  std::int64_t present = kFragment;
  std::vector<float> sum;  // from position 0 on
  const auto tick = [&] {
    present += kFragment;
    mixer.advance(present, [&](const float* samples, std::int64_t frames, std::int64_t position) {
      for (std::int64_t i = 0; i < frames; ++i) {
        if (position + i >= 0) sum.push_back(samples[2 * i]);
      }
    });
  };
  tick();
  std::vector<TapMixer::Input*> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(mixer.add(mixer.makeInput()));
  // The sound: 0.5, with a silence every third 333 frames, so that silent and sounding
  // stretches meet inside chunks; delivered in buffers of 700 frames, off the chunks' grid.
  const auto sound = [](std::int64_t position) { return position / 333 % 3 == 0 ? 0.0f : 0.5f; };
  std::vector<float> buffer(2 * kFragment), silence(2 * kFragment, 0.0f);
  std::int64_t soundNext = 0, next = 0;
  const std::int64_t held = 10 * kRate / kFragment;
  const std::int64_t fragments = held + 60;
  for (std::int64_t f = 0; f < fragments; ++f, next += kFragment) {
    for (; soundNext + 700 <= next + kFragment; soundNext += 700) {
      for (std::int64_t i = 0; i < 700; ++i) buffer[2 * i] = buffer[2 * i + 1] = sound(soundNext + i);
      mixer.push(streams[0], buffer.data(), 700, soundNext, present);
    }
    for (std::size_t i = 2; i < streams.size(); ++i) mixer.push(streams[i], silence.data(), kFragment, next, present);
    if (f >= 20 && f < 20 + held) {
      // Held back: its fragments come all at once when the hold ends.
    } else if (f == 20 + held) {
      for (std::int64_t at = 20 * kFragment; at <= next; at += kFragment) {
        mixer.push(streams[1], silence.data(), kFragment, at, present);
      }
    } else {
      mixer.push(streams[1], silence.data(), kFragment, next, present);
    }
    tick();
  }
  EXPECT_EQ(mixer.droppedFrames(), 0);
  // The sum lags the clock by its margin, which the hold's burst widened to a second.
  ASSERT_GT(sum.size(), static_cast<std::size_t>((held + 10) * kFragment)) << "the sum went on after the hold";
  // The sound's run lies where its first buffer's arrival puts it; its first 333 frames
  // are silence.
  const auto onset = std::find_if(sum.begin(), sum.end(), [](float sample) { return sample != 0.0f; });
  ASSERT_NE(onset, sum.end());
  const std::int64_t start = (onset - sum.begin()) - 333;
  ASSERT_GE(start, 0);
  const std::int64_t mixed = std::min(soundNext, static_cast<std::int64_t>(sum.size()) - start);
  ASSERT_GT(mixed, (held + 5) * kFragment);
  std::int64_t wrong = 0;
  for (std::int64_t p = 0; p < mixed; ++p) wrong += sum[static_cast<std::size_t>(start + p)] == sound(p) ? 0 : 1;
  EXPECT_EQ(wrong, 0) << "frames of the sum that are not the sound where it played";
}

// Eight streams that all play, one of them held back longer than the queues of the seven
// others can hold: once the queues near their cap the sum stops waiting for it. The held
// stream's late audio is dropped and counted; the seven that delivered lose nothing. Before,
// their queues dropped their oldest audio while the sum still waited.
TEST(PulseTapMemory, AtTheCapALateStreamCostsOnlyItself) {
  TapMixer::Limits limits = kLimits;
  limits.longestWait = 12 * kRate;
  limits.mostQueued = 2 * (12 + 2 + 1) * kRate;  // 30 s of frames, 4.3 s for each of seven
  TapMixer mixer(1, limits, 4096);
  std::int64_t present = kFragment;
  std::vector<float> sum;
  const auto tick = [&] {
    present += kFragment;
    mixer.advance(present, [&](const float* samples, std::int64_t frames, std::int64_t position) {
      for (std::int64_t i = 0; i < frames; ++i) {
        if (position + i >= 0) sum.push_back(samples[i]);
      }
    });
  };
  tick();
  std::vector<TapMixer::Input*> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(mixer.add(mixer.makeInput()));
  std::vector<float> played(kFragment, 0.1f), late(kFragment, 0.01f);
  const std::int64_t held = 10 * kRate / kFragment;
  std::int64_t next = 0;
  for (std::int64_t f = 0; f < held + 80; ++f, next += kFragment) {
    for (std::size_t i = 1; i < streams.size(); ++i) mixer.push(streams[i], played.data(), kFragment, next, present);
    if (f == 20 + held) {
      for (std::int64_t at = 20 * kFragment; at <= next; at += kFragment) {
        mixer.push(streams[0], late.data(), kFragment, at, present);
      }
    } else if (f < 20 || f > 20 + held) {
      mixer.push(streams[0], late.data(), kFragment, next, present);
    }
    tick();
  }
  // Every position from where the seven began holds all seven.
  const auto begun = std::find_if(sum.begin(), sum.end(), [](float sample) { return sample >= 0.69f; });
  ASSERT_NE(begun, sum.end());
  ASSERT_GT(sum.end() - begun, held * kFragment);
  std::int64_t lacking = 0;
  for (auto at = begun; at != sum.end() - 4 * kFragment; ++at) lacking += *at < 0.699f ? 1 : 0;
  EXPECT_EQ(lacking, 0) << "frames where audio of the streams that delivered is missing";
  EXPECT_GT(mixer.droppedFrames(), 0) << "the held stream's late audio is counted";
  EXPECT_LE(mixer.droppedFrames(), (held + 2) * kFragment) << "and only its";
}

// A stream that starts while no memory is left for its queue is left out, counted, and the
// tap goes on with the others; it is recorded once there is memory again, with no further
// change of the streams to prompt it, and so is the next stream that starts.
class TapLeavesOutTest : public testing::ToneServerTest {
 protected:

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
  std::unique_ptr<ChildProcess> second;
  {
    // A new stream's queue is chunks of a fragment, 8 kB of stereo floats, and tables
    // of them; nothing else the tap's worker asks for is as large.
    const Refusing refusing(8 * 1024, true);
    second = testing::playTone(temp_ / "a.raw", "com.example.a");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (tap->streamsLeftOut() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  EXPECT_EQ(tap->streamsLeftOut(), 1);
  EXPECT_TRUE(awaitMonitors(2)) << "the stream left out is recorded once there is memory";
  auto third = testing::playTone(temp_ / "a.raw", "com.example.a");
  EXPECT_TRUE(awaitMonitors(3)) << "and so is the next";
  EXPECT_EQ(tap->streamsLeftOut(), 1) << "each stream is counted once";
  tap->stop();
}

// PulseAudio ends a stream's monitors when the stream moves to another output, and the tap
// opens new ones, each continuing its old one's audio. Two of the application's streams
// (1 kHz and 3 kHz) move at once here, and there is no memory for the first new monitor's
// queue: that stream is recorded afresh, and its old monitor's place in the sum goes. What
// the tap counts as dropped is the other stream's gap between its two monitors, no more: it
// neither waits for nor counts a monitor that is gone. The tap's requests are held back
// while the streams move, so that it looks at both moves at once.
TEST(TapMovedStreams, AStreamWhoseNewMonitorHasNoMemoryLeavesNothingOfItsOldOneBehind) {
  if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
  // PipeWire keeps a stream's monitors when the stream moves: only PulseAudio has the tap
  // open new ones.
  testing::SoundServer server("PulseAudio", {"load-module module-null-sink sink_name=headphones"});
  if (!server.running()) GTEST_SKIP() << server.failure();
  testing::TempFolder temp;
  testing::writeTone(temp / "a.raw", 1000, 0.25, 30);
  testing::writeTone(temp / "b.raw", 3000, 0.25, 30);
  const std::string address = std::getenv("PULSE_SERVER");
  // The server's playback streams, by pactl on the server itself.
  const auto streams = [&] {
    std::vector<std::string> indexes;
    const auto listed = testing::pactlOutput({"--server=" + address, "list", "short", "sink-inputs"});
    EXPECT_TRUE(listed) << "pactl failed";
    for (std::size_t at = 0; listed && at < listed->size();) {
      const std::size_t end = std::min(listed->find('\n', at), listed->size());
      const std::string line = listed->substr(at, end - at);
      if (!line.empty()) indexes.push_back(line.substr(0, line.find('\t')));
      at = end + 1;
    }
    return indexes;
  };
  // Waits until the server has played `seconds` more of the headphones, by its own clock.
  const auto letTheServerPlay = [&](double seconds) {
    std::mutex mutex;
    std::condition_variable more;
    std::size_t bytes = 0;
    auto room = ChildProcessLauncher::system().launch(
        {.executable = "/usr/bin/pacat",
         .arguments = {"--server=" + address, "--record", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                       "--latency-msec=20", "--device=headphones.monitor"},
         .onOutput = [&](std::string_view chunk) {
           std::lock_guard lock(mutex);
           bytes += chunk.size();
           more.notify_all();
         },
         .onExit = {}});
    std::unique_lock lock(mutex);
    ASSERT_TRUE(more.wait_for(lock, 60s, [&] { return bytes >= static_cast<std::size_t>(seconds * 48000 * 2); }))
        << "the server's output stood still";
  };

  auto first = testing::playTone(temp / "a.raw", "com.example.a");
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s; streams().empty();) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the first stream never started";
  }
  const std::uint32_t firstIndex = static_cast<std::uint32_t>(std::stoul(streams().front()));
  testing::SoundServerRelay relay(address.substr(std::strlen("unix:")), temp.path());
  const testing::ScopedEnvironmentVariable relayed("PULSE_SERVER", relay.address());
  const testing::ScopedEnvironmentVariable config("PULSE_CLIENTCONFIG", relay.clientConfig().string());

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::int16_t> track;  // mono
  SystemAudioTapRequest request;
  request.processes = {firstIndex};
  request.joins = [](const SystemAudioProcess& p) { return p.bundleID == "com.example.a"; };
  auto tap = SystemAudio::system().startTap(request, [&](const AudioInputBuffer& buffer) {
    std::lock_guard lock(mutex);
    for (std::int64_t f = 0; f < buffer.frames; ++f) {
      double sum = 0;
      for (int c = 0; c < buffer.channelCount; ++c) sum += buffer.channels[0][f * buffer.channelCount + c];
      track.push_back(static_cast<std::int16_t>(std::lround(std::clamp(sum / buffer.channelCount, -1.0, 1.0) * 32767)));
    }
    arrived.notify_all();
  });
  ASSERT_EQ(tap->format().sampleRate, 48000);
  // Waits until the track's latest half second holds both tones, `after` its first
  // `from` samples; the guard only keeps a broken tap from hanging the test.
  const auto awaitBothTones = [&](std::size_t from) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 30s, [&] {
      if (track.size() < from + 24000) return false;
      const std::size_t at = track.size() - 24000;
      return testing::toneAmplitude(track, 48000, 1000, at, 24000) > 0.2 &&
             testing::toneAmplitude(track, 48000, 3000, at, 24000) > 0.2;
    });
  };
  auto second = testing::playTone(temp / "b.raw", "com.example.a", "speakers", address);
  ASSERT_TRUE(awaitBothTones(0)) << "the second stream is recorded";
  const auto indexes = streams();
  ASSERT_EQ(indexes.size(), 2u);

  std::size_t movedAt = 0;
  {
    std::lock_guard lock(mutex);
    movedAt = track.size();
  }
  {
    const Refusing refusing(8 * 1024, true, 1);
    relay.holdRequests(true);
    for (const std::string& index : indexes) {
      ASSERT_TRUE(testing::pactl({"--server=" + address, "move-sink-input", index, "headphones"}));
    }
    // Past the second a look waits for the server's answer.
    ASSERT_NO_FATAL_FAILURE(letTheServerPlay(1.5));
    relay.holdRequests(false);
    ASSERT_TRUE(awaitBothTones(movedAt + 72000)) << "both streams are recorded again";
    EXPECT_TRUE(refusing.used()) << "a new monitor's queue was refused";
  }
  ASSERT_NO_FATAL_FAILURE(letTheServerPlay(2));
  tap->stop();

  std::lock_guard lock(mutex);
  int missing = 0;  // 5-ms blocks from the move on without the first stream's tone
  for (std::size_t at = movedAt; at + 240 <= track.size(); at += 240) {
    missing += testing::toneAmplitude(track, 48000, 1000, at, 240) < 0.125 ? 1 : 0;
  }
  const double dropped = static_cast<double>(tap->droppedFrames()) / 48000;
  std::printf("the first stream's tone is missing for %.3f s after the move; %.3f s counted as dropped\n",
              missing * 0.005, dropped);
  EXPECT_GT(dropped, 0) << "the gap between the first stream's monitors is counted";
  EXPECT_LE(dropped, missing * 0.005 + 0.1) << "and nothing else";
}

}  // namespace
}  // namespace vorn
