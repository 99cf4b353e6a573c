// The system's player against a private sound server: what reaches the null sink
// "speakers" is recorded through its monitor and measured in samples.

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Platform/AudioPlayer.hpp"
#include "Platform/Fake/FakeAudioFileReader.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Stores/PlaybackStore.hpp"
#include "support/MediaFiles.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
constexpr double kRate = 48000;
constexpr float kTone = 0.05f;  // a sample above this is tone, not silence

// Everything the sink plays, mono at 48 kHz.
class Monitor {
 public:
  Monitor() : connection_("vorn-test-monitor") {
    pulse::Stream::Options options;
    options.device = "speakers.monitor";
    options.sampleRate = static_cast<std::uint32_t>(kRate);
    options.fragmentFrames = 480;
    stream_ = pulse::Stream::record(connection_, options, [this](const float* s, std::size_t frames, auto) {
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), s, s + frames);
      arrived_.notify_all();
    });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> from(std::size_t start) const {
    std::lock_guard lock(mutex_);
    return {samples_.begin() + static_cast<std::ptrdiff_t>(std::min(start, samples_.size())), samples_.end()};
  }

  // Waits for more samples until `done()` holds, draining the main executor between
  // arrivals (the store's tick runs there); false after `limit` samples or the guard.
  bool waitUntil(const std::function<bool()>& done, std::size_t limit = 20 * 48000) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      SerialExecutor::main().drain();
      std::unique_lock lock(mutex_);
      const std::size_t seen = samples_.size();
      if (seen > limit || std::chrono::steady_clock::now() > guard) return false;
      arrived_.wait_for(lock, std::chrono::milliseconds(20), [&] { return samples_.size() > seen; });
    }
    return true;
  }
  // Waits until `count` more samples have arrived.
  bool skip(std::size_t count) {
    const std::size_t target = size() + count;
    return waitUntil([&] { return size() >= target; }, target + 48000);
  }

 private:
  pulse::Connection connection_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<float> samples_;
  std::unique_ptr<pulse::Stream> stream_;
};

// What a stretch of the monitor holds, counted in 10-ms blocks that carry the tone: a
// loaded machine may let the player run dry for a moment, and the silence the sink plays
// then is no part of the tone.
struct Tone {
  std::size_t samples = 0;  // in blocks whose peak is above the threshold
  double frequency = 0;     // rising zero crossings per second of those blocks
  double rms = 0;           // of those blocks
};

Tone measure(const std::vector<float>& s) {
  constexpr std::size_t kBlock = 480;
  Tone tone;
  double energy = 0;
  std::size_t rising = 0;
  bool previousIsTone = false;
  for (std::size_t start = 0; start + kBlock <= s.size(); start += kBlock) {
    float peak = 0;
    for (std::size_t i = start; i < start + kBlock; ++i) peak = std::max(peak, std::fabs(s[i]));
    const bool isTone = peak > kTone;
    if (isTone) {
      tone.samples += kBlock;
      for (std::size_t i = start; i < start + kBlock; ++i) {
        energy += static_cast<double>(s[i]) * s[i];
        // A crossing at a block's first sample counts only when the block before is tone too.
        if ((i > start || previousIsTone) && i > 0 && s[i - 1] < 0 && s[i] >= 0) ++rising;
      }
    }
    previousIsTone = isTone;
  }
  if (tone.samples > 0) {
    tone.frequency = static_cast<double>(rising) * kRate / static_cast<double>(tone.samples);
    tone.rms = std::sqrt(energy / static_cast<double>(tone.samples));
  }
  return tone;
}

// A 4-s 440 Hz tone at half scale, mono at 48 kHz.
void writeTone(const fs::path& file) {
  std::vector<float> tone(static_cast<std::size_t>(4 * kRate));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  }
  testing::writeM4A(file, static_cast<int>(kRate), 1, tone);
}

// One daemon and one monitor for the suite: a fresh null sink renders its first 2-s block
// before it heeds the streams' latency, so the first samples of a daemon take that long;
// tests run in one process wait for them once.
class PulseAudioPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new testing::PulseAudioDaemon;
    if (daemon_->running()) monitor = new Monitor;
  }
  static void TearDownTestSuite() {
    delete monitor;
    monitor = nullptr;
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (!daemon_->running()) GTEST_SKIP() << daemon_->failure();
    writeTone(file);
  }
  void TearDown() override { SerialExecutor::main().drain(); }

  std::unique_ptr<AudioPlayer> open() { return AudioPlayerFactory::system().open(file); }

  static inline testing::PulseAudioDaemon* daemon_ = nullptr;
  static inline Monitor* monitor = nullptr;
  testing::TempFolder temp;
  fs::path file = temp / "meeting" / "playback.m4a";
};

TEST_F(PulseAudioPlayerTest, StoreAtDoubleSpeedKeepsThePitchAndPausesAtTheEnd) {
  std::vector<std::int64_t> commits;
  auto store = PlaybackStore::make(0, 0, file);
  ASSERT_TRUE(store->hasRealAudio());
  EXPECT_EQ(store->durationMs.value(), 4000);
  store->onPositionCommit = [&](std::int64_t ms) { commits.push_back(ms); };
  const std::size_t start = monitor->size();
  store->setRate(2.0);
  store->play();
  ASSERT_TRUE(monitor->waitUntil([&] { return !store->isPlaying.value(); })) << "never reached the end";
  EXPECT_EQ(store->currentMs.value(), 4000);
  ASSERT_FALSE(commits.empty());
  EXPECT_EQ(commits.back(), 0);
  ASSERT_TRUE(monitor->skip(4800));

  const Tone tone = measure(monitor->from(start));
  EXPECT_NEAR(tone.frequency, 440, 440 * 0.02);
  EXPECT_NEAR(static_cast<double>(tone.samples), 2 * kRate, 2 * kRate * 0.10);
}

TEST_F(PulseAudioPlayerTest, HalfVolumeIsSixDecibelsDown) {
  auto player = open();
  ASSERT_TRUE(player);
  player->play(1.0f);
  ASSERT_TRUE(monitor->waitUntil([&] { return measure(monitor->from(0)).samples > 0; }));
  std::size_t start = monitor->size();
  ASSERT_TRUE(monitor->skip(14400));
  const Tone full = measure(monitor->from(start));
  player->setVolume(0.5f);
  ASSERT_TRUE(monitor->skip(9600));  // what was already on its way at full volume
  start = monitor->size();
  ASSERT_TRUE(monitor->skip(14400));
  const Tone half = measure(monitor->from(start));
  ASSERT_GT(full.rms, 0.2);
  EXPECT_NEAR(20 * std::log10(half.rms / full.rms), -6.02, 0.5);
}

TEST_F(PulseAudioPlayerTest, NothingPlaysWhilePausedAndTheTimeStands) {
  auto player = open();
  ASSERT_TRUE(player);
  player->play(1.0f);
  ASSERT_TRUE(monitor->waitUntil([&] { return player->currentTime() > 0.3; }));
  player->pause();
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
  ASSERT_TRUE(monitor->skip(4800));  // the sink's own short queue
  const double pausedAt = player->currentTime();
  const std::size_t start = monitor->size();
  ASSERT_TRUE(monitor->skip(24000));
  const std::vector<float> quiet = monitor->from(start);
  EXPECT_LT(std::accumulate(quiet.begin(), quiet.end(), 0.0f, [](float m, float s) { return std::max(m, std::fabs(s)); }),
            1e-4f);
  EXPECT_EQ(player->currentTime(), pausedAt);
  EXPECT_GT(pausedAt, 0.3);
  EXPECT_LT(pausedAt, 1.5);
}

TEST_F(PulseAudioPlayerTest, SeekLandsWhereAsked) {
  auto player = open();
  ASSERT_TRUE(player);
  std::mutex mutex;
  std::optional<bool> finished;
  player->seek(3000, [&](bool done) {
    std::lock_guard lock(mutex);
    finished = done;
  });
  ASSERT_TRUE(monitor->waitUntil([&] {
    std::lock_guard lock(mutex);
    return finished.has_value();
  }));
  EXPECT_TRUE(*finished);
  EXPECT_NEAR(player->currentTime(), 3.0, 0.1);

  // What is heard from there is the last second of the file.
  const std::size_t start = monitor->size();
  player->play(1.0f);
  ASSERT_TRUE(monitor->waitUntil([&] { return player->state() == AudioPlayerState::paused; }));
  ASSERT_TRUE(monitor->skip(4800));
  EXPECT_NEAR(static_cast<double>(measure(monitor->from(start)).samples), kRate, kRate * 0.1);
  EXPECT_DOUBLE_EQ(player->currentTime(), 4.0);
}

TEST_F(PulseAudioPlayerTest, AFileThatFailsPartWayEndsThere) {
  FakeAudioFileReader files;
  std::vector<float> tone(static_cast<std::size_t>(4 * kRate));
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  }
  files.put("damaged.wav", {{kRate, 1}, tone, static_cast<std::int64_t>(kRate)});
  ScopedAudioFileReader scoped(files);
  auto player = AudioPlayerFactory::system().open("damaged.wav");
  ASSERT_TRUE(player);
  const std::size_t start = monitor->size();
  player->play(1.0f);
  ASSERT_TRUE(monitor->waitUntil([&] { return player->state() == AudioPlayerState::paused; }));
  ASSERT_TRUE(monitor->skip(4800));
  // What was decoded before the failure is played; the time stands at the file's length.
  EXPECT_NEAR(static_cast<double>(measure(monitor->from(start)).samples), kRate, kRate * 0.1);
  EXPECT_EQ(player->currentTime(), 4.0);
  player.reset();
}

// A daemon of its own, since this one goes away.
class PulseAudioPlayerServerTest : public testing::PulseAudioTest {};

TEST_F(PulseAudioPlayerServerTest, AServerThatGoesAwayLeavesThePlayerWaitingWhereItWas) {
  testing::TempFolder temp;
  writeTone(temp / "playback.m4a");
  Monitor monitor;
  auto player = AudioPlayerFactory::system().open(temp / "playback.m4a");
  ASSERT_TRUE(player);
  player->play(1.0f);
  ASSERT_TRUE(monitor.waitUntil([&] { return player->currentTime() > 0.3; }));
  const double before = player->currentTime();
  daemon().kill();
  // Nothing to wait on but the player's own view: look until it notices, within a guard.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (player->state() != AudioPlayerState::waiting && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  EXPECT_EQ(player->state(), AudioPlayerState::waiting);
  EXPECT_GE(player->currentTime(), before);
  EXPECT_LT(player->currentTime(), before + 0.5);
  player->pause();
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
}

TEST(PulseAudioPlayerFiles, AFileThatIsNotAudioOpensNoPlayer) {
  testing::TempFolder temp;
  EXPECT_EQ(AudioPlayerFactory::system().open(temp / "missing.m4a"), nullptr);
}

}  // namespace
}  // namespace vorn
