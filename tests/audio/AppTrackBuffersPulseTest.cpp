// One application's track while the application plays through buffers of different
// sizes, on PulseAudio and on PipeWire. A player's buffer decides how PipeWire hands its
// audio to a monitor of that stream: every 21 ms for a small buffer, in bursts as long as
// the buffer (and longer on a busy machine) for a large one. The track must not depend on
// it: every tenth of a second of the tone at its level, the tone where it was heard, and
// the other application absent.
//
// The application is `pacat --latency-msec=<buffer>` reading a FIFO the test writes, so
// its tone begins while the recording runs. Where the tone was heard is told by a listener
// on the output's monitor, a stream both servers deliver steadily at 21 ms, placed on the
// host clock by its own sample count. The microphone is a quiet sink's monitor: on
// PipeWire (0.3.65) a second stream on the output's monitor that asks for larger
// fragments, as the microphone does, is itself handed its audio seconds late while a
// player with a buffer of 100 ms or more plays into that output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <numbers>
#include <thread>

#include "Audio/AudioSourceCatalog.hpp"
#include "CaptureEngineSupport.hpp"
#include "Platform/FileHandle.hpp"
#include "FifoPlayer.hpp"
#include "PulseCaptureSupport.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::decodeTrack;
using testing::Gathered;
using testing::seconds;
using testing::toneAmplitude;

constexpr const char* kApp = "com.example.a";
constexpr const char* kOther = "com.example.b";
constexpr double kRate = 48000;
constexpr double kToneSeconds = 10;
constexpr double kTonePeak = 0.5, kOtherPeak = 0.1;

// The longest a stream was left without audio between two of its buffers, by the host
// clock, counting the gaps that began while the tone played: before it the capture's start
// keeps the process's own streams waiting while it sets up, and after it a busy PipeWire
// may stop handing over a player that plays only silence for seconds.
class GapWatch {
 public:
  void note(std::uint64_t now) {
    if (last_ && *last_ >= from_ && *last_ <= until_ && now > *last_) longest_ = std::max(longest_, now - *last_);
    last_ = now;
  }
  void watch(std::uint64_t from, std::uint64_t until) {
    from_ = from;
    until_ = until;
  }
  double longestSeconds() const { return static_cast<double>(longest_) / 1e9; }

 private:
  std::optional<std::uint64_t> last_;
  std::uint64_t from_ = std::numeric_limits<std::uint64_t>::max(), until_ = from_;
  std::uint64_t longest_ = 0;
};

// Records the output's monitor, as a person in the room hears it: when a tone that starts
// after silence was first heard, and what was heard from then on, mono 16-bit. When, by the
// sample count: every buffer's last frame was heard by the time the buffer came, and the
// earliest such bound over the whole run is the one the server took least time to hand
// on (the stream's own timing is not used: on a busy PipeWire the monitor's first buffers
// come seconds late and all at once, and its timing settles on a frame 0 that is wrong by
// as much). Beside it, the application's own stream through a monitor of it alone, as the
// tap records it, for how long the server held either back.
class Listener {
 public:
  explicit Listener(std::uint32_t application) {
    pulse::Stream::Options options;
    options.name = "listener";
    options.device = "speakers.monitor";
    options.sampleRate = static_cast<std::uint32_t>(kRate);
    options.channels = 1;
    options.fragmentFrames = 1024;
    room_ = pulse::Stream::record(pulse::Connection::shared(), options,
                                  [this](const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
                                    hear(samples, frames, timing);
                                  });
    // As the tap records it: at the output's channels.
    options.device.reset();
    options.monitorSinkInput = application;
    options.channels = 2;
    application_ = pulse::Stream::record(pulse::Connection::shared(), options,
                                         [this](const float*, std::size_t, const pulse::Stream::ReadTiming& timing) {
                                           std::lock_guard lock(mutex_);
                                           applicationGaps_.note(timing.now);
                                         });
  }
  ~Listener() {
    application_.reset();
    room_.reset();
  }

  std::optional<double> onset() {
    std::lock_guard lock(mutex_);
    if (!onset_) return std::nullopt;
    return firstFrame_ + static_cast<double>(*onset_) / kRate * ticksPerSecond();
  }
  std::vector<std::int16_t> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }
  // Waits until `seconds` have been heard from the onset on; the guard only keeps a
  // broken test from hanging.
  bool waitUntilHeard(double seconds) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(lock, 30s, [&] { return static_cast<double>(heard_.size()) >= seconds * kRate; });
  }
  // Gaps count from now on, while the tone plays, and until watchGapsUntilNow().
  void watchGapsFromNow() { watchGaps(HostClock::current().now(), std::numeric_limits<std::uint64_t>::max()); }
  void watchGapsUntilNow() { watchGaps(watchedFrom_, HostClock::current().now()); }
  // The longest the server held the output's monitor or the application's stream back
  // while the tone played.
  double longestGap() {
    std::lock_guard lock(mutex_);
    return std::max(roomGaps_.longestSeconds(), applicationGaps_.longestSeconds());
  }

 private:
  void hear(const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
    std::lock_guard lock(mutex_);
    roomGaps_.note(timing.now);
    const double end = static_cast<double>(timing.position) + static_cast<double>(frames);
    firstFrame_ = std::min(firstFrame_, static_cast<double>(timing.now) - end / kRate * ticksPerSecond());
    for (std::size_t i = 0; i < frames; ++i) {
      if (!onset_ && std::abs(samples[i]) > 0.25f) onset_ = timing.position + static_cast<std::int64_t>(i);
      if (onset_) heard_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767)));
    }
    more_.notify_all();
  }

  static double ticksPerSecond() {
    const HostTimeBase base = HostClock::current().timeBase();
    return 1e9 * base.denom / base.numer;
  }

  void watchGaps(std::uint64_t from, std::uint64_t until) {
    std::lock_guard lock(mutex_);
    watchedFrom_ = from;
    roomGaps_.watch(from, until);
    applicationGaps_.watch(from, until);
  }

  std::mutex mutex_;
  std::condition_variable more_;
  std::uint64_t watchedFrom_ = 0;
  double firstFrame_ = std::numeric_limits<double>::infinity();  // the host time of frame 0, at the latest
  std::optional<std::int64_t> onset_;
  std::vector<std::int16_t> heard_;
  GapWatch roomGaps_, applicationGaps_;
  std::unique_ptr<pulse::Stream> room_;
  std::unique_ptr<pulse::Stream> application_;
};

// The 1 kHz level of each tenth of a second of `samples` from `first` (the tone's onset)
// on, `count` of them, and the median of those levels.
struct WindowLevels {
  std::vector<double> levels;
  double median = 0;

  WindowLevels(const std::vector<std::int16_t>& samples, std::size_t first, std::size_t count) {
    const auto window = static_cast<std::size_t>(0.1 * kRate);
    for (std::size_t w = 0; w < count; ++w) {
      levels.push_back(toneAmplitude(samples, kRate, 1000, first + window / 2 + w * window, window));
    }
    std::vector<double> sorted = levels;
    std::sort(sorted.begin(), sorted.end());
    median = sorted[sorted.size() / 2];
  }
  // Under half of `level`.
  bool low(std::size_t w, double level) const { return levels[w] < level / 2; }
};

struct Buffers {
  std::string server;
  int latencyMs;
  std::string name() const { return server + "_" + std::to_string(latencyMs) + "ms"; }
  friend void PrintTo(const Buffers& buffers, std::ostream* out) { *out << buffers.name(); }
};

class AppTrackBuffersPulseTest : public ::testing::TestWithParam<Buffers>, protected testing::CaptureScopes {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    testing::startWithQuietMicrophone(server_, GetParam().server);
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(server_->awake()) << "the microphone's sink never delivered audio";
    folders.data = temp / "support";
  }
  void TearDown() override {
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    server_.reset();
  }

  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Players, AppTrackBuffersPulseTest,
                         ::testing::Values(Buffers{"PulseAudio", 20}, Buffers{"PulseAudio", 100},
                                           Buffers{"PulseAudio", 200}, Buffers{"PulseAudio", 400},
                                           Buffers{"PipeWire", 20}, Buffers{"PipeWire", 100},
                                           Buffers{"PipeWire", 200}, Buffers{"PipeWire", 400}),
                         [](const auto& info) { return info.param.name(); });

// Holes are tenths of a second of the tone under half its level; the tone's onset must lie
// in the application's track where the listener heard it, within 50 ms. A busy PipeWire
// now and then holds streams back for seconds. A run in which the server held the
// application or the output back while the tone played for longer than the tap waits for a
// stream (2 s) shows nothing of the tap, and is tried again: the listener's own streams
// see it. A busy PipeWire also shifts a stream's timing against the output's by tens of
// milliseconds now and then (the microphone's too, as the outage tests show): a run whose
// tone lies 50 ms or more from where it was heard on PipeWire is tried again, up to three
// times in all. A hole is excused only on a server that held a stream back for a second
// or more, or beside a player that dropped out itself (the two views of a dropout of a
// starved player need not fall in the same window), and the run is then tried again too.
TEST_P(AppTrackBuffersPulseTest, EveryTenthOfASecondOfTheToneIsThereAndWhereItWasHeard) {
  const auto [server, latencyMs] = GetParam();
  constexpr double kTapWaitsSeconds = 2;
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  testing::writeTone(temp / "b.raw", 3000, kOtherPeak, 60);
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  auto other = testing::playTone(temp / "b.raw", kOther);
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    testing::FifoPlayer app(temp / ("a" + std::to_string(attempt) + ".fifo"), latencyMs, kApp);
    std::optional<std::uint32_t> stream;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!stream) {
      for (const auto& process : SystemAudio::system().audioProcesses()) {
        if (process.pid == app.pid() && process.isRunningOutput) stream = process.objectID;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the application never played";
    }

    Listener listener(*stream);
    auto capture = std::make_unique<RealCaptureEngine>(false);
    Gathered<LiveAudioChunk> live(capture->liveAudio());
    testing::startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, server);
    ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
    ASSERT_TRUE(live.waitUntil([](const auto& c) {
      return seconds(c, LiveTrack::microphone) >= 1 && seconds(c, LiveTrack::system) >= 1;
    })) << "both tracks record: microphone " << seconds(live.values(), LiveTrack::microphone) << " s, application "
           << seconds(live.values(), LiveTrack::system) << " s";
    listener.watchGapsFromNow();
    app.startTone(kToneSeconds);
    ASSERT_TRUE(listener.waitUntilHeard(kToneSeconds + 0.2)) << "the tone was never heard whole";
    listener.watchGapsUntilNow();
    // The track lags what is heard by the tap's margin, at most as long as the tap waits.
    const double heardWhole = seconds(live.values(), LiveTrack::system);
    ASSERT_TRUE(live.waitUntil(
        [&](const auto& c) { return seconds(c, LiveTrack::system) >= heardWhole + kTapWaitsSeconds + 0.5; }));
    const auto audio = capture->stop();
    ASSERT_TRUE(audio);
    if (const double gap = listener.longestGap(); gap >= kTapWaitsSeconds) {
      std::printf("%s held a stream back for %.2f s while the tone played, longer than the tap waits: again\n",
                  server.c_str(), gap);
      if (attempt == 3) GTEST_SKIP() << server << " held its streams back for longer than the tap waits in every attempt";
      continue;
    }

    const auto found = testing::anchorTimes(*audio);
    ASSERT_TRUE(found.count("sys"));
    const auto sys = decodeTrack(*audio, "sys");
    ASSERT_EQ(testing::trackRate(*audio, "sys"), kRate);
    const auto heardAt = listener.onset();
    const auto heard = listener.heard();
    const auto sysOnset = testing::onsetIndex(sys);
    ASSERT_TRUE(heardAt) << "the listener heard no tone";
    ASSERT_TRUE(sysOnset) << "no tone in the application's track";

    // Tenths of a second of the tone from its onset, in the track and as heard. A window
    // the player itself left silent (a busy machine starves a player with a small buffer)
    // was not heard either, and is not the track's hole; nor is one beside it, since the
    // two count their windows from onsets a few milliseconds apart.
    const auto windows = static_cast<std::size_t>(kToneSeconds * 10) - 1;
    ASSERT_GE(sys.size(), *sysOnset + static_cast<std::size_t>((kToneSeconds + 0.1) * kRate)) << "the track ends early";
    ASSERT_GE(heard.size(), static_cast<std::size_t>((kToneSeconds + 0.1) * kRate)) << "the listener stopped early";
    const WindowLevels track(sys, *sysOnset, windows), room(heard, 0, windows);
    std::string holes, unheard;
    for (std::size_t w = 0; w < windows; ++w) {
      // The track holds the tone at the level it was played; the listener hears it at the
      // level the server's mix to one channel gives it.
      const bool unheardNear = std::ranges::any_of(std::array{w - 1, w, w + 1}, [&](std::size_t near) {
        return near < windows && room.low(near, room.median);
      });
      if (track.low(w, kTonePeak) && !unheardNear) holes += " " + std::to_string(w);
      if (room.low(w, room.median)) unheard += " " + std::to_string(w);
    }
    const double otherLevel = toneAmplitude(sys, kRate, 3000, *sysOnset, static_cast<std::size_t>(kToneSeconds * kRate));
    const double placed = static_cast<double>(found.at("sys").front()) + static_cast<double>(*sysOnset) / kRate * 1e9;
    const double apart = (placed - *heardAt) / 1e6;
    std::printf("%s, %d ms buffer: %zu of %zu windows under half the tone's level (%.3f), %zu not heard either; tone "
                "%.1f ms from where it was heard; the other application at %.1f dB; streams held back %.2f s at most\n",
                server.c_str(), latencyMs, static_cast<std::size_t>(std::ranges::count(holes, ' ')), windows,
                track.median, static_cast<std::size_t>(std::ranges::count(unheard, ' ')), apart,
                testing::decibels(otherLevel / track.median), listener.longestGap());

    const bool missed = !holes.empty() || std::abs(apart) >= 50;
    const bool busy = listener.longestGap() >= 1;
    const bool starved = !unheard.empty();
    if (missed && attempt < 3 && (busy || starved || (server == "PipeWire" && holes.empty()))) {
      std::printf("%s: again\n", busy      ? "the server held a stream back for a second or more"
                                  : starved ? "the player itself dropped out"
                                            : "PipeWire shifted the tone's timing");
      continue;
    }
    EXPECT_EQ(holes, "") << "windows under half the tone's level that were heard";
    EXPECT_NEAR(track.median, kTonePeak, kTonePeak / 10) << "the tone's level";
    EXPECT_LT(std::abs(apart), 50) << "the tone lies " << apart << " ms from where it was heard";
    EXPECT_LT(otherLevel, track.median / 100) << "the other application is in the track";
    return;
  }
}

}  // namespace
}  // namespace vorn
