#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "support/Environment.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using pulse::Connection;
using pulse::Stream;

// Collects what a recording stream delivers; a test waits on it for an amount of audio.
struct Recorded {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<float> samples;
  int timedBuffers = 0;
  std::int64_t framesSeen = 0;
  std::optional<std::int64_t> firstPosition;

  Stream::ReadCallback callback() {
    return [this](const float* data, std::size_t frames, const Stream::ReadTiming& timing) {
      std::lock_guard lock(mutex);
      if (!firstPosition) firstPosition = timing.position;
      EXPECT_EQ(timing.position, *firstPosition + framesSeen) << "each buffer's position follows on from the last";
      framesSeen += static_cast<std::int64_t>(frames);
      samples.insert(samples.end(), data, data + frames);
      if (timing.streamTime) ++timedBuffers;
      arrived.notify_all();
    };
  }
  // Waits until `count` samples have arrived; the guard only keeps a broken test from hanging.
  bool waitFor(std::size_t count) {
    return waitUntil([&] { return samples.size() >= count; });
  }
  // Waits until `ready` (called with the lock held) holds.
  template <class F>
  bool waitUntil(F ready) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, 20s, ready);
  }
};

class PulseConnectionTest : public testing::PulseAudioTest {};

TEST_F(PulseConnectionTest, AnswersQueriesAboutTheServerAndItsDevices) {
  Connection connection("vorn-test");
  ASSERT_TRUE(connection.isConnected()) << connection.lastError();
  EXPECT_EQ(connection.lastError(), 0);

  auto server = connection.serverInfo();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->defaultSinkName, "speakers");
  EXPECT_EQ(server->defaultSourceName, "mic");

  auto mic = connection.source("mic");
  ASSERT_TRUE(mic);
  EXPECT_GT(mic->sampleRate, 0u);
  EXPECT_EQ(mic->channels, 1);
  EXPECT_FALSE(mic->monitorOfSink);

  auto speakers = connection.sink("speakers");
  ASSERT_TRUE(speakers);
  EXPECT_EQ(speakers->monitorSourceName, "speakers.monitor");
  auto sources = connection.sources();
  auto monitor = std::find_if(sources.begin(), sources.end(), [](auto& s) { return s.name == "speakers.monitor"; });
  ASSERT_NE(monitor, sources.end());
  EXPECT_EQ(monitor->monitorOfSink, speakers->index);

  EXPECT_FALSE(connection.sink("no-such-sink"));
  EXPECT_FALSE(connection.source("no-such-source"));
  EXPECT_EQ(connection.sinks().size(), 1u);
}

TEST_F(PulseConnectionTest, RecordsASourceAndListsTheStreamWithItsProperties) {
  Connection connection("vorn-test");
  Recorded recorded;
  Stream::Options options;
  options.name = "mic-test";
  options.device = "mic";
  options.sampleRate = connection.source("mic")->sampleRate;
  options.properties = {{"application.id", "org.example.recorder"}};
  auto stream = Stream::record(connection, options, recorded.callback());

  ASSERT_TRUE(recorded.waitFor(options.sampleRate / 10));
  {
    std::lock_guard lock(recorded.mutex);
    float peak = 0;
    for (float s : recorded.samples) peak = std::max(peak, std::fabs(s));
    EXPECT_NEAR(peak, 0.5f, 0.05f);  // the sine source's amplitude
  }

  auto outputs = connection.sourceOutputs();
  auto ours = std::find_if(outputs.begin(), outputs.end(), [&](auto& o) { return o.index == stream->index(); });
  ASSERT_NE(ours, outputs.end());
  EXPECT_EQ(ours->properties["application.id"], "org.example.recorder");
  EXPECT_EQ(ours->properties["media.name"], "mic-test");
  EXPECT_FALSE(ours->corked);
  ASSERT_TRUE(ours->client);
  auto clients = connection.clients();
  EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](auto& c) { return c.index == *ours->client; }));

  ASSERT_TRUE(stream->cork(true));
  outputs = connection.sourceOutputs();
  ours = std::find_if(outputs.begin(), outputs.end(), [&](auto& o) { return o.index == stream->index(); });
  ASSERT_NE(ours, outputs.end());
  EXPECT_TRUE(ours->corked);

  stream.reset();
  EXPECT_TRUE(connection.sourceOutputs().empty());
}

TEST_F(PulseConnectionTest, MonitorsOnePlaybackStream) {
  Connection connection("vorn-test");
  std::atomic<std::size_t> played{0};
  Stream::Options playing;
  playing.device = "speakers";
  playing.sampleRate = 48000;
  playing.channels = 2;
  auto player = Stream::playback(connection, playing, [&](float* out, std::size_t frames) {
    std::fill(out, out + frames * 2, 0.25f);
    played += frames;
    return frames;
  });
  auto inputs = connection.sinkInputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].index, player->index());

  Recorded recorded;
  Stream::Options monitoring;
  monitoring.device = "speakers.monitor";
  monitoring.monitorSinkInput = player->index();
  monitoring.sampleRate = 48000;
  auto monitor = Stream::record(connection, monitoring, recorded.callback());
  // Once the played audio reaches the sink, the monitor carries the constant being played.
  // A loaded machine may let the player run dry for a moment, which the sink fills with
  // silence: the monitor then carries zeros, never anything else.
  auto near = [](float s, float v) { return std::fabs(s - v) < 1e-3f; };
  ASSERT_TRUE(recorded.waitUntil([&] {
    return std::count_if(recorded.samples.begin(), recorded.samples.end(), [&](float s) { return near(s, 0.25f); }) >= 4800;
  }));
  std::lock_guard lock(recorded.mutex);
  for (std::size_t i = 0; i < recorded.samples.size(); ++i) {
    ASSERT_TRUE(near(recorded.samples[i], 0.25f) || near(recorded.samples[i], 0.0f)) << i << ": " << recorded.samples[i];
  }
  EXPECT_GT(played.load(), 0u);
}

TEST_F(PulseConnectionTest, OpeningAMissingDeviceThrows) {
  Connection connection("vorn-test");
  Stream::Options options;
  options.device = "no-such-source";
  EXPECT_THROW(Stream::record(connection, options, nullptr), pulse::PulseError);
}

TEST_F(PulseConnectionTest, AServerThatWentAwayGivesEmptyAnswersThenTheNextOneIsUsed) {
  Connection connection("vorn-test");
  EXPECT_EQ(connection.state(), Connection::State::disconnected);
  Recorded recorded;
  Stream::Options options;
  options.device = "mic";
  auto stream = Stream::record(connection, options, recorded.callback());
  ASSERT_TRUE(recorded.waitFor(1));
  EXPECT_EQ(connection.state(), Connection::State::connected);
  EXPECT_FALSE(stream->hasEnded());

  daemon().kill();
  // The loss is an event of the connection and of its streams, seen without asking.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((connection.state() != Connection::State::lost || !stream->hasEnded()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(connection.state(), Connection::State::lost);
  EXPECT_TRUE(stream->hasEnded());
  EXPECT_TRUE(connection.sourceOutputs().empty());
  EXPECT_FALSE(connection.serverInfo());
  EXPECT_FALSE(connection.isConnected());
  EXPECT_EQ(connection.state(), Connection::State::lost) << "a failed try to reconnect leaves it lost";
  EXPECT_NE(connection.lastError(), 0);
  EXPECT_TRUE(stream->hasFailed());
  EXPECT_FALSE(stream->cork(true));
  stream.reset();

  testing::PulseAudioDaemon next;
  ASSERT_TRUE(next.running()) << next.failure();
  ASSERT_TRUE(connection.isConnected());
  EXPECT_EQ(connection.state(), Connection::State::connected);
  EXPECT_EQ(connection.serverInfo()->defaultSourceName, "mic");
}

TEST(PulseConnectionWithoutServer, AnswersEmptyAndReportsWhy) {
  testing::TempFolder folder;
  testing::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + (folder / "none.sock").string());
  Connection connection("vorn-test");
  EXPECT_FALSE(connection.isConnected());
  EXPECT_NE(connection.lastError(), 0);
  EXPECT_TRUE(connection.sinks().empty());
  EXPECT_TRUE(connection.sinkInputs().empty());
  EXPECT_FALSE(connection.serverInfo());
  EXPECT_THROW(Stream::record(connection, {}, nullptr), pulse::PulseError);
}

// Threads that need a fresh connection at once (the microphone's restart and a tap's
// re-join, each on its own task) connect it once: the server sees one client, and every
// thread gets the connected context.
TEST_F(PulseConnectionTest, ThreadsThatLockAFreshConnectionAtOnceConnectItOnce) {
  Connection counting("vorn-test");
  const auto racers = [&] {
    int found = 0;
    for (const auto& client : counting.clients()) found += client.name == "vorn-racing" ? 1 : 0;
    return found;
  };
  ASSERT_EQ(racers(), 0);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Connection racing("vorn-racing");
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        {
          std::unique_lock lock(mutex);
          go.wait(lock, [&] { return started; });
        }
        if (racing.lock().context()) ++connected;
      });
    }
    {
      std::lock_guard lock(mutex);
      started = true;
    }
    go.notify_all();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(connected.load(), 8) << "every thread got the connection";
    EXPECT_EQ(racers(), 1) << "clients the server holds for the one connection";
  }
  EXPECT_EQ(racers(), 0) << "none is left behind once the connections are gone";
}

// A connection whose wait an interruption ended may go at once (a tap's temporary
// connection that the server refused), even while interrupt() is still waking the others:
// nothing of it is touched after. Here interrupt() is held up on the first connection's
// lock (interrupt() wakes in the order of its list), the second connection's waiter leaves
// meanwhile and its connection is destroyed and its memory overwritten; then interrupt()
// goes on.
TEST(PulseConnectionInterruption, AConnectionMayGoAsSoonAsItsWaitEnds) {
  testing::TempFolder folder;
  // No server: the waits are on the connections' own loops, with no context.
  testing::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + (folder / "none.sock").string());
  alignas(Connection) unsigned char storage[2][sizeof(Connection)];
  auto& first = *new (storage[0]) Connection("vorn-test-first");
  auto& second = *new (storage[1]) Connection("vorn-test-second");
  pulse::Interruption interruption;
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool secondMayGo = false, secondGone = false;
  const auto waitUntil = [&](auto ready) {
    std::unique_lock lock(mutex);
    // The guard only keeps a broken test from hanging.
    ASSERT_TRUE(changed.wait_for(lock, 20s, ready));
  };
  const auto waitOn = [&](Connection& connection, std::atomic<bool>& satisfied) {
    pulse::Interruption::Scope scope(interruption);
    Connection::Session session = connection.lock();
    bool counted = false;
    satisfied = session.waitFor(
        [&] {
          if (!counted) {
            counted = true;
            std::lock_guard lock(mutex);
            ++waiting;
            changed.notify_all();
          }
          return false;
        },
        60s);
  };
  std::atomic<bool> firstSatisfied{true}, secondSatisfied{true};
  std::thread firstWaiter([&] { waitOn(first, firstSatisfied); });
  std::thread secondWaiter([&] {
    waitOn(second, secondSatisfied);
    waitUntil([&] { return secondMayGo; });
    second.~Connection();
    std::memset(storage[1], 0xa5, sizeof storage[1]);
    std::lock_guard lock(mutex);
    secondGone = true;
    changed.notify_all();
  });
  waitUntil([&] { return waiting == 2; });
  std::optional<Connection::Session> holding(first.lock());
  std::thread interrupting([&] { interruption.interrupt(); });
  while (!interruption.interrupted()) std::this_thread::yield();
  // Its waiter leaves (woken here, as interrupt() has not got to it), and it goes.
  second.wake();
  {
    std::lock_guard lock(mutex);
    secondMayGo = true;
    changed.notify_all();
  }
  waitUntil([&] { return secondGone; });
  holding.reset();
  interrupting.join();
  firstWaiter.join();
  secondWaiter.join();
  first.~Connection();
  EXPECT_FALSE(firstSatisfied.load());
  EXPECT_FALSE(secondSatisfied.load());
}

}  // namespace
}  // namespace vorn
