#pragma once
// One application's track while the application plays through buffers of different
// sizes, on PulseAudio and on PipeWire, on an idle machine and on a busy one. A player's
// buffer decides how PipeWire hands its audio to a monitor of that stream: every 21 ms for
// a small buffer, in bursts as long as the buffer (and longer on a busy machine) for a
// large one. The track must not depend on it: every 5 ms of the tone that the listener
// heard, in the room and through its own monitor of the stream, is in the track at the
// tone's level (ToneHoles.hpp), the track holds as much of the tone as that monitor of the
// stream heard, the tone lies where it was heard, the other application is absent, and the
// tap dropped nothing and no ring overran.
//
// The application is `pacat --latency-msec=<buffer>` reading a FIFO the test writes, so
// its tone begins while the recording runs. What was heard, and where, is told by a
// listener with a connection to the server of its own (its own main-loop thread, apart
// from the tap's): the output's monitor, a stream both servers deliver steadily at 21 ms,
// placed on the host clock by its own sample count, and its own monitor of the
// application's stream. Every excuse for a run comes from that listener, so nothing the tap
// does (a callback of its that stalls, a buffer it loses) can excuse the tap. The
// microphone is a quiet sink's monitor: on PipeWire (0.3.65) a second stream on the
// output's monitor that asks for larger fragments, as the microphone does, is itself
// handed its audio seconds late while a player with a buffer of 100 ms or more plays into
// that output.
//
// A busy PipeWire now and then holds streams back for seconds, and keeps 4 MiB of each
// meanwhile: 21.8 s of the tap's 16-bit stereo. A run in which the listener saw the
// server hold its own monitor of the application's stream back for longer than that while
// the tone played (or still hold it back 30 s after the stop) shows nothing of the tap, and
// is tried again, up to three runs; shorter holds excuse nothing, since the tap waits them
// out (up to 30 s), and a hold of the output's monitor alone excuses nothing either, since
// the tap does not record it. Only when every run was held back so is the test skipped.
//
// A run in which the listener missed so much of the tone that under nine tenths of it could
// be judged is tried again too, and never passes: after three such runs the test fails. So
// is a run whose track holds less of the tone than the listener's monitor of the stream
// heard, and no hole, when the room heard as little: the server handed its copies of the
// stream different audio (PipeWire with a 200-ms player once ended the tone a quantum
// early in the room and in the track, not in that monitor), and the length shows nothing.
//
// A busy PipeWire also shifts a stream's timing against the output's by tens of
// milliseconds now and then: a run whose tone lies 50 ms or more from where it was heard
// is tried again only when the listener's own monitor of the stream, placed by its own
// count, lies as far from the room too; otherwise the misplacement is the tap's. A run the
// server shifted so is held, in the end, to where the stream's own count puts the tone.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include "Audio/AudioSourceCatalog.hpp"
#include "CaptureEngineSupport.hpp"
#include "FifoPlayer.hpp"
#include "PulseCaptureSupport.hpp"
#include "support/BusyLoops.hpp"
#include "support/LogCapture.hpp"
#include "support/Sanitizers.hpp"
#include "support/ToneHoles.hpp"
#include "support/Tones.hpp"

namespace vorn::testing {

// The player's buffer, and how many of the machine's cores are kept busy meanwhile.
struct Players {
  std::string server;
  int latencyMs;
  unsigned busyLoops = 0;
  // The application's streams: the one that plays the tone, and silent ones besides, as a
  // browser keeps its idle tabs' streams open beside the call's.
  int streams = 1;
  // How long the application's tone plays: a long call shows what a 10-s one rarely does.
  int toneSeconds = 10;
  // The server has one client slot left when the recording starts (a desktop that has used
  // up nearly all of its 64), so the tap records every stream on that one connection.
  bool oneClientLeft = false;
  std::string name() const {
    return server + "_" + std::to_string(latencyMs) + "ms" + (streams > 1 ? "_" + std::to_string(streams) + "streams" : "") +
           (toneSeconds != 10 ? "_" + std::to_string(toneSeconds) + "s" : "") + (oneClientLeft ? "_oneClientLeft" : "");
  }
  friend void PrintTo(const Players& players, std::ostream* out) { *out << players.name(); }
};

class AppTrackPulseTest : public ::testing::TestWithParam<Players>, protected CaptureScopes {
 public:
  static constexpr const char* kApp = "com.example.a";
  static constexpr const char* kOther = "com.example.b";
  static constexpr double kRate = 48000;
  static constexpr double kToneSeconds = 10;  // the checks' tone, unless a cell says otherwise
  static constexpr double kTonePeak = 0.5, kOtherPeak = 0.1;
  static constexpr double kTapWaitsSeconds = 30;  // for a stream that has delivered and then not
  // What a server keeps of a stream it holds back, 4 MiB, in the tap's 16-bit stereo.
  static constexpr double kTapKeepsSeconds = 4194304.0 / (48000 * 2 * 2);
  static constexpr double kPlacementMs = 50;

 protected:
  void SetUp() override {
    if (!pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    if (GetParam().busyLoops > 0) {
      SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the tap must keep up with the server while busy loops hold the cores");
    }
    // Busy before the server starts, as a desktop is when a call begins.
    if (GetParam().busyLoops > 0) busy_.emplace(GetParam().busyLoops);
    startWithQuietMicrophone(server_, GetParam().server);
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(server_->awake()) << "the microphone's sink never delivered audio";
    folders.data = temp / "support";
  }
  void TearDown() override {
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    server_.reset();
    busy_.reset();
  }

  // The whole check: up to three runs, judged as the comment at the top says.
  void checkEveryPieceOfTheToneIsThereAndWhereItWasHeard();
  // One long call, judged on its runs of zeros alone: each one the stream itself did not
  // have is covered by the counts of the tap's drops logged near it, no frame of a count
  // covering two runs (accountForRuns()). A call of minutes meets the server's own
  // dropouts, which the copies of the stream and the room each get a quantum or a few
  // apart, so the tone's holes and length are the short checks' to judge.
  void checkEveryRunOfZerosIsTheStreamsOrCounted();

  class Listener;
  // The playback stream of `app`, once the server lists it playing.
  static void awaitStream(const FifoPlayer& app, std::optional<std::uint32_t>& stream);
  // `count` more streams of the application playing exact silence, once the server lists
  // them all playing.
  void playSilentStreams(int count, std::vector<std::unique_ptr<ChildProcess>>& players);
  // The process's peak resident memory, from when it was last reset.
  static void resetPeakMemory();
  static double peakMemoryMegabytes();
  // What the capture's log says the tap dropped ("systrack.dropped"), and its words for
  // any ring that overran.
  static void readLosses(const LogCapture& logs, std::int64_t& dropped, std::vector<std::string>& overruns);
  // The frames the capture's log says the tap dropped in its messages from the `from`th on:
  // each pass logs what the tap counted since the last, so the messages logged after a
  // moment hold what was counted from then on.
  static std::int64_t droppedFramesLogged(const LogCapture& logs, std::size_t from = 0);
  // The same messages one by one, each placed where the application's track stood when it
  // was logged (LoggedDrop): the track's frame 0 played at host time `anchor`, and its tone
  // begins at frame `onset`.
  static std::vector<LoggedDrop> dropsLogged(const LogCapture& logs, std::uint64_t anchor, std::size_t onset);
  // How far from a run of zeros a count of the tap's drops may be logged and still be that
  // run's: from half a second before the run began (a count is made only once the audio it
  // counts has played; the half second is the slack of placing the two on the host clock)
  // to as long after it ended as the tap may hold a track's audio back (a count of what a
  // held stream handed over too late, or never).
  static constexpr double kCountedBeforeSeconds = 0.5;
  static constexpr double kCountedAfterSeconds = SystemAudioTap::kLongestCatchUpSeconds;
  // Besides the application, every run has a voice on the microphone and another
  // application playing its own tone, for `seconds`.
  struct Others {
    std::unique_ptr<ChildProcess> voice, other;
  };
  Others playOthers(double seconds);

  std::optional<BusyLoops> busy_;
  std::optional<SoundServer> server_;

 private:
  // What one run measured.
  struct Run {
    ToneHoles found;
    ZeroRuns zeros;
    std::vector<LoggedDrop> drops;        // the tap's drops the capture logged, where it logged them
    std::vector<AccountedRun> accounted;  // each run of zeros, and what accounts for it
    bool longEnough = false;              // the track lasts past the tone's end
    std::int64_t dropped = 0;             // frames the tap said it dropped
    std::vector<std::string> overruns;    // the engine's words for a ring that overran
    double apartMs = 0;                   // the track's tone against where the room heard it
    double stopSeconds = 0;               // how long the engine's stop took
    double peakMegabytes = 0;             // the process's peak resident memory while it recorded
    std::optional<double> streamApartMs;  // against where the listener's monitor of the stream put it
    std::optional<double> shiftMs;        // the listener's monitor of the stream against the room
    double held = 0;      // the longest the listener's monitor of the stream was held back while the tone played
    double roomHeld = 0;  // and the output's monitor, which excuses nothing
    double otherLevel = 0;
    bool shifted() const { return shiftMs && std::abs(*shiftMs) >= kPlacementMs; }
    bool misplaced() const { return std::abs(apartMs) >= kPlacementMs; }
    // Nothing wrong with the track but where it put the tone.
    bool onlyMisplaced() const {
      return misplaced() && found.holes.empty() && dropped == 0 && overruns.empty() && longEnough &&
             found.shortBy <= kShortByTolerance && found.judgedEnough() &&
             std::abs(found.trackMedian - kTonePeak) <= kTonePeak / 10 && otherLevel < found.trackMedian / 100 &&
             zeros.lostOnTheWay.empty();
    }
  };

  void record(int attempt, Run& run);
  void judge(const Run& run, bool shiftedByTheServer);
  // How many of the track's runs of zeros lie where the room missed the tone too (within
  // 25 ms): a dropout of the whole output, which a person heard.
  static std::size_t missedInTheRoomToo(const Run& run);
  // What a failed run's track and the capture's log say, for its failure message.
  static std::string describeTrack(const std::vector<std::int16_t>& track, const Run& run);
  static std::string captureLog(const LogCapture& logs);
};

namespace appTrack {

inline double ticksPerSecond() {
  const HostTimeBase base = HostClock::current().timeBase();
  return 1e9 * base.denom / base.numer;
}

// The longest a stream was left without audio between two of its buffers, by the host
// clock, counting the gaps that began while the tone played, and of a gap that began
// before it the part from the tone's start: before it the capture's start keeps the
// process's own streams waiting while it sets up, and after it a busy PipeWire may stop
// handing over a player that plays only silence for seconds. A hold that began before the
// tone and outlasted it held all of it back.
class GapWatch {
 public:
  void note(std::uint64_t now) {
    if (last_ && *last_ <= until_ && now > from_ && now > *last_) {
      longest_ = std::max(longest_, now - std::max(*last_, from_));
    }
    last_ = now;
  }
  void watch(std::uint64_t from, std::uint64_t until) {
    from_ = from;
    until_ = until;
  }
  double longestSeconds() const { return static_cast<double>(longest_) / ticksPerSecond(); }
  // When the last buffer came; none before the first.
  std::optional<std::uint64_t> last() const { return last_; }

 private:
  std::optional<std::uint64_t> last_;
  std::uint64_t from_ = std::numeric_limits<std::uint64_t>::max(), until_ = from_;
  std::uint64_t longest_ = 0;
};

// What one of the listener's streams heard of a tone that starts after silence: when its
// first sample was heard, by the stream's sample count (every buffer's last frame was
// heard by the time the buffer came, and the earliest such bound over the whole run is the
// one the server took least time to hand on; the stream's own timing is not used: on a
// busy PipeWire a monitor's first buffers come seconds late and all at once, and its timing
// settles on a frame 0 that is wrong by as much), and the audio from then on in mono
// 16-bit, each frame where its count puts it (what the server lost is silence).
class HeardStream {
 public:
  void note(const float* samples, std::size_t frames, std::size_t channels, const pulse::Stream::ReadTiming& timing) {
    gaps.note(timing.now);
    const double end = static_cast<double>(timing.position) + static_cast<double>(frames);
    firstFrame_ = std::min(firstFrame_, static_cast<double>(timing.now) - end / 48000 * ticksPerSecond());
    for (std::size_t i = 0; i < frames; ++i) {
      float mono = 0;
      for (std::size_t c = 0; c < channels; ++c) mono += samples[i * channels + c];
      mono /= static_cast<float>(channels);
      const std::int64_t position = timing.position + static_cast<std::int64_t>(i);
      if (!onset_ && std::abs(mono) > 0.25f) onset_ = position;
      if (!onset_) continue;
      const auto at = static_cast<std::size_t>(position - *onset_);
      if (fromOnset_.size() < at) fromOnset_.resize(at, 0);
      if (fromOnset_.size() == at) {
        fromOnset_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(mono, -1.0f, 1.0f) * 32767)));
      }
    }
  }

  // The host time at which the tone's first sample was heard.
  std::optional<double> onset() const {
    if (!onset_) return std::nullopt;
    return firstFrame_ + static_cast<double>(*onset_) / 48000 * ticksPerSecond();
  }
  const std::vector<std::int16_t>& fromOnset() const { return fromOnset_; }

  GapWatch gaps;

 private:
  double firstFrame_ = std::numeric_limits<double>::infinity();  // the host time of frame 0, at the latest
  std::optional<std::int64_t> onset_;
  std::vector<std::int16_t> fromOnset_;
};

}  // namespace appTrack

// Records, on a connection of its own, the output's monitor as a person in the room hears
// it, and the application's stream through a monitor of it alone, as the tap records it;
// and on request another output's monitor, the room once the streams moved there.
class AppTrackPulseTest::Listener {
 public:
  explicit Listener(std::uint32_t application) {
    room_ = hear("speakers", heardRoom_);
    // In 16-bit mono: the server keeps 43 s of it while it holds the stream back, twice
    // what it keeps for the tap, so the tap cannot lose what this stream is still given.
    pulse::Stream::Options options = roomOptions();
    options.monitorSinkInput = application;
    options.sixteenBit = true;
    application_ = pulse::Stream::record(
        connection_, options,
        [this](const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
          std::lock_guard lock(mutex_);
          heardApplication_.note(samples, frames, 1, timing);
          more_.notify_all();
        });
  }
  ~Listener() {
    application_.reset();
    otherRoom_.reset();
    room_.reset();
  }

  // Records the monitor of `output` too, from now on (once).
  void alsoHear(const std::string& output) { otherRoom_ = hear(output, heardOtherRoom_); }

  // When the room heard the tone begin, and when the application's stream says it began.
  std::optional<double> heardAt() {
    std::lock_guard lock(mutex_);
    return heardRoom_.onset();
  }
  std::optional<double> streamPlacedAt() {
    std::lock_guard lock(mutex_);
    return heardApplication_.onset();
  }
  // What each heard from the tone's onset on.
  std::vector<std::int16_t> heard() {
    std::lock_guard lock(mutex_);
    return heardRoom_.fromOnset();
  }
  std::vector<std::int16_t> heardOfTheStream() {
    std::lock_guard lock(mutex_);
    return heardApplication_.fromOnset();
  }
  // What the other output heard from its own onset on, and waiting until it heard
  // `seconds` so (alsoHear()).
  std::optional<double> heardInTheOtherRoomAt() {
    std::lock_guard lock(mutex_);
    return heardOtherRoom_.onset();
  }
  std::vector<std::int16_t> heardInTheOtherRoom() {
    std::lock_guard lock(mutex_);
    return heardOtherRoom_.fromOnset();
  }
  bool waitUntilHeardInTheOtherRoom(double seconds) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(
        lock, 30s, [&] { return static_cast<double>(heardOtherRoom_.fromOnset().size()) >= seconds * 48000; });
  }
  // Waits until `seconds` have been heard from the onset on; the guard only keeps a
  // broken test from hanging.
  bool waitUntilHeard(double seconds) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(lock, std::chrono::duration<double>(seconds) + 30s,
                          [&] { return static_cast<double>(heardRoom_.fromOnset().size()) >= seconds * 48000; });
  }
  // Waits until the listener's monitor of the stream, which the server may hold back
  // longer than the tap's, has heard `seconds` from the onset on, or `guard` has passed.
  bool waitUntilTheStreamIsHeard(double seconds, std::chrono::seconds guard) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(
        lock, guard, [&] { return static_cast<double>(heardApplication_.fromOnset().size()) >= seconds * 48000; });
  }
  // Holds count from now on, while the tone plays, and until watchHoldsUntilNow().
  void watchHoldsFromNow() { watchHolds(HostClock::current().now(), std::numeric_limits<std::uint64_t>::max()); }
  void watchHoldsUntilNow() { watchHolds(watchedFrom_, HostClock::current().now()); }
  // The longest the server held the listener's monitor of the application's stream back
  // while the tone played, and the output's monitor.
  double longestHold() {
    std::lock_guard lock(mutex_);
    return heardApplication_.gaps.longestSeconds();
  }
  double longestHoldOfTheRoom() {
    std::lock_guard lock(mutex_);
    return heardRoom_.gaps.longestSeconds();
  }
  // How long the listener's monitor of the application's stream has gone without a buffer.
  double streamSilentFor() {
    std::lock_guard lock(mutex_);
    const auto last = heardApplication_.gaps.last();
    if (!last) return 0;
    const std::uint64_t now = HostClock::current().now();
    return now > *last ? static_cast<double>(now - *last) / appTrack::ticksPerSecond() : 0;
  }

 private:
  void watchHolds(std::uint64_t from, std::uint64_t until) {
    std::lock_guard lock(mutex_);
    watchedFrom_ = from;
    heardRoom_.gaps.watch(from, until);
    heardApplication_.gaps.watch(from, until);
  }

  static pulse::Stream::Options roomOptions() {
    pulse::Stream::Options options;
    options.name = "listener";
    options.sampleRate = 48000;
    options.channels = 1;
    options.fragmentFrames = 1024;
    return options;
  }
  // A stream on the monitor of `output`, heard into `into`.
  std::unique_ptr<pulse::Stream> hear(const std::string& output, appTrack::HeardStream& into) {
    pulse::Stream::Options options = roomOptions();
    options.device = output + ".monitor";
    return pulse::Stream::record(connection_, options,
                                 [this, &into](const float* samples, std::size_t frames,
                                               const pulse::Stream::ReadTiming& timing) {
                                   std::lock_guard lock(mutex_);
                                   into.note(samples, frames, 1, timing);
                                   more_.notify_all();
                                 });
  }

  pulse::Connection connection_{"vorn-test-listener"};
  std::mutex mutex_;
  std::condition_variable more_;
  std::uint64_t watchedFrom_ = 0;
  appTrack::HeardStream heardRoom_, heardApplication_, heardOtherRoom_;
  std::unique_ptr<pulse::Stream> room_;
  std::unique_ptr<pulse::Stream> otherRoom_;
  std::unique_ptr<pulse::Stream> application_;
};

inline void AppTrackPulseTest::awaitStream(const FifoPlayer& app, std::optional<std::uint32_t>& stream) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!stream) {
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      if (process.pid == app.pid() && process.isRunningOutput) stream = process.objectID;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the application never played";
  }
}

inline void AppTrackPulseTest::playSilentStreams(int count, std::vector<std::unique_ptr<ChildProcess>>& players) {
  if (count <= 0) return;
  const std::filesystem::path silence = temp / "silence.raw";
  // Playing through the call: a stream that ends while the server holds it back owes what
  // it held, which counts as dropped, silence or not.
  if (!std::filesystem::exists(silence)) writeTone(silence, 1000, 0, GetParam().toneSeconds + 120);
  for (int i = 0; i < count; ++i) players.push_back(playTone(silence, kApp));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    int playing = 0;
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      for (const auto& player : players) playing += process.pid == player->pid() && process.isRunningOutput ? 1 : 0;
    }
    if (playing >= count) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << playing << " of the silent streams play";
    std::this_thread::yield();
  }
}

inline void AppTrackPulseTest::resetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double AppTrackPulseTest::peakMemoryMegabytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

namespace appTrack {

// The frames a "systrack.dropped" message counts; none for any other message.
inline std::optional<std::int64_t> framesDropped(const std::string& text) {
  const std::size_t frames = text.find(" frames=");
  if (!text.starts_with("systrack.dropped ") || frames == std::string::npos) return std::nullopt;
  return std::stoll(text.substr(frames + 8));
}

}  // namespace appTrack

inline std::int64_t AppTrackPulseTest::droppedFramesLogged(const LogCapture& logs, std::size_t from) {
  const std::vector<std::string> messages = logs.messages("capture");
  std::int64_t dropped = 0;
  for (std::size_t i = from; i < messages.size(); ++i) dropped += appTrack::framesDropped(messages[i]).value_or(0);
  return dropped;
}

inline std::vector<LoggedDrop> AppTrackPulseTest::dropsLogged(const LogCapture& logs, std::uint64_t anchor,
                                                              std::size_t onset) {
  std::vector<LoggedDrop> drops;
  for (const LogCapture::Timed& message : logs.timedMessages("capture")) {
    const auto frames = appTrack::framesDropped(message.text);
    if (!frames) continue;
    const double seconds =
        (static_cast<double>(message.hostTime) - static_cast<double>(anchor)) / appTrack::ticksPerSecond();
    drops.push_back({std::llround(seconds * kRate) - static_cast<std::int64_t>(onset), *frames});
  }
  return drops;
}

inline void AppTrackPulseTest::readLosses(const LogCapture& logs, std::int64_t& dropped,
                                          std::vector<std::string>& overruns) {
  dropped += droppedFramesLogged(logs);
  for (const std::string& text : logs.messages("capture")) {
    const bool stopOverran = text.starts_with("stop ") && (text.find(" micOverruns=0") == std::string::npos ||
                                                            text.find(" sysOverruns=0") == std::string::npos);
    if (text.starts_with("ring.overrun ") || stopOverran) overruns.push_back(text);
  }
}

inline std::size_t AppTrackPulseTest::missedInTheRoomToo(const Run& run) {
  constexpr std::size_t kNear = kToneBlocksAroundADropout * kToneBlockFrames;
  return static_cast<std::size_t>(std::count_if(run.zeros.runs.begin(), run.zeros.runs.end(), [&](const Stretch& zeros) {
    return std::any_of(run.found.unheard[0].begin(), run.found.unheard[0].end(), [&](const Stretch& missed) {
      return missed.first < zeros.end + kNear && zeros.first < missed.end + kNear;
    });
  }));
}

inline std::string AppTrackPulseTest::describeTrack(const std::vector<std::int16_t>& track, const Run& run) {
  int loudest = 0;
  for (const std::int16_t sample : track) loudest = std::max(loudest, std::abs(static_cast<int>(sample)));
  char text[256];
  std::snprintf(text, sizeof text,
                "%.2f s long, its loudest sample %d; the tap dropped %lld frames; the listener's monitor of the "
                "stream held back %.2f s at most; the stop took %.3f s",
                static_cast<double>(track.size()) / kRate, loudest, static_cast<long long>(run.dropped), run.held,
                run.stopSeconds);
  return text;
}

inline std::string AppTrackPulseTest::captureLog(const LogCapture& logs) {
  std::string text;
  for (const std::string& message : logs.messages("capture")) text += "  " + message + "\n";
  return text;
}

inline AppTrackPulseTest::Others AppTrackPulseTest::playOthers(double seconds) {
  writeTone(temp / "voice.raw", 440, 0.5, seconds);
  writeTone(temp / "b.raw", 3000, kOtherPeak, seconds);
  return {playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet"), playTone(temp / "b.raw", kOther)};
}

inline void AppTrackPulseTest::record(int attempt, Run& run) {
  const std::string& server = GetParam().server;
  const int latencyMs = GetParam().latencyMs;
  const double toneSeconds = GetParam().toneSeconds;
  FifoPlayer app(temp / ("a" + std::to_string(attempt) + ".fifo"), latencyMs, kApp);
  std::optional<std::uint32_t> stream;
  ASSERT_NO_FATAL_FAILURE(awaitStream(app, stream));
  std::vector<std::unique_ptr<ChildProcess>> silentStreams;
  ASSERT_NO_FATAL_FAILURE(playSilentStreams(GetParam().streams - 1, silentStreams));
  resetPeakMemory();

  Listener listener(*stream);
  LogCapture logs;  // the tap's drops are the engine's "systrack.dropped" events
  auto capture = std::make_unique<RealCaptureEngine>(false);
  Gathered<LiveAudioChunk> live(capture->liveAudio());
  startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, server);
  ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
  ASSERT_TRUE(live.waitUntil([](const auto& c) {
    return seconds(c, LiveTrack::microphone) >= 1 && seconds(c, LiveTrack::system) >= 1;
  })) << "both tracks record: microphone "
      << seconds(live.values(), LiveTrack::microphone) << " s, application "
      << seconds(live.values(), LiveTrack::system) << " s";
  listener.watchHoldsFromNow();
  app.startTone(toneSeconds);
  ASSERT_TRUE(listener.waitUntilHeard(toneSeconds + 0.2)) << "the tone was never heard whole";
  listener.watchHoldsUntilNow();
  // The track lags what is heard by the tap's margin (at most 1 s), and by as long as the
  // server holds a stream back: then it stands still, and jumps ahead once the held audio
  // comes. So 2.5 s more of it than when the tone was heard whole hold all of the tone,
  // however long the tap may wait for the held audio.
  const double heardWhole = seconds(live.values(), LiveTrack::system);
  ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::system) >= heardWhole + 2.5; },
                             std::chrono::seconds(static_cast<int>(kTapWaitsSeconds) + 30)));
  const auto stopAsked = std::chrono::steady_clock::now();
  const auto audio = capture->stop();
  run.stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAsked).count();
  run.peakMegabytes = peakMemoryMegabytes();
  ASSERT_TRUE(audio);
  readLosses(logs, run.dropped, run.overruns);
  // Such a run is tried again, whatever the track holds; so is one in which the server
  // still holds the listener's monitor of the stream back when the tap has long stopped.
  const bool streamHeard =
      listener.waitUntilTheStreamIsHeard(toneSeconds + 0.2, std::chrono::seconds(static_cast<int>(kTapWaitsSeconds)));
  run.held = streamHeard ? listener.longestHold() : std::numeric_limits<double>::infinity();
  run.roomHeld = listener.longestHoldOfTheRoom();
  if (run.held > kTapKeepsSeconds) return;

  const auto anchors = anchorTimes(*audio);
  ASSERT_TRUE(anchors.count("sys"));
  const auto sys = decodeTrack(*audio, "sys");
  ASSERT_EQ(trackRate(*audio, "sys"), kRate);
  const auto heardAt = listener.heardAt();
  const auto heard = listener.heard();
  const auto heardOfTheStream = listener.heardOfTheStream();
  const auto sysOnset = onsetIndex(sys);
  ASSERT_TRUE(heardAt) << "the listener heard no tone";
  ASSERT_TRUE(sysOnset) << "no tone in the application's track: " << describeTrack(sys, run) << "; the capture logged:\n"
                        << captureLog(logs);
  ASSERT_GE(heard.size(), static_cast<std::size_t>(toneSeconds * kRate)) << "the listener stopped early";
  ASSERT_GE(heardOfTheStream.size(), static_cast<std::size_t>(toneSeconds * kRate))
      << "the listener's monitor of the stream stopped early";

  run.found = findToneHoles(sys, *sysOnset, {&heard, 0}, {&heardOfTheStream, 0},
                            static_cast<std::size_t>(toneSeconds * kRate), kTonePeak);
  run.zeros = findZeroRuns(sys, *sysOnset, {&heardOfTheStream, 0}, static_cast<std::size_t>(toneSeconds * kRate));
  run.drops = dropsLogged(logs, anchors.at("sys").front(), *sysOnset);
  run.accounted = accountForRuns(run.zeros, run.drops, std::llround(kCountedBeforeSeconds * kRate),
                                 std::llround(kCountedAfterSeconds * kRate));
  run.longEnough = sys.size() >= *sysOnset + static_cast<std::size_t>((toneSeconds + 0.1) * kRate);
  run.otherLevel = toneAmplitude(sys, kRate, 3000, *sysOnset, static_cast<std::size_t>(toneSeconds * kRate));
  const double ticks = appTrack::ticksPerSecond();
  const double placed = static_cast<double>(anchors.at("sys").front()) + static_cast<double>(*sysOnset) / kRate * ticks;
  run.apartMs = (placed - *heardAt) / ticks * 1000;
  if (const auto streamAt = listener.streamPlacedAt()) {
    run.streamApartMs = (placed - *streamAt) / ticks * 1000;
    run.shiftMs = (*streamAt - *heardAt) / ticks * 1000;
  }

  char streamApart[32] = "(unknown)";
  if (run.streamApartMs) std::snprintf(streamApart, sizeof streamApart, "%.1f", *run.streamApartMs);
  std::string load = busy_ ? ", " + std::to_string(busy_->count()) + " busy loops" : "";
  if (GetParam().streams > 1) load += ", " + std::to_string(GetParam().streams) + " streams";
  std::printf(
      "%s, %d ms buffer%s: holes %s (%zu of %zu blocks of 5 ms, %zu judged); runs of zeros of 5 ms or more %zu "
      "(%.3f s, %zu where the room missed the tone too): %s; not heard "
      "in the room %s, nor by the listener's monitor of the stream %s; the track %lld frames short of that "
      "monitor (the room %lld); the tap dropped %lld frames; %zu ring overruns logged; tone level %.3f (room "
      "%.3f, the listener's monitor %.3f), %.1f ms from where it was heard, %s ms from where the stream's own "
      "count puts it; the other "
      "application at %.1f dB; the listener's monitor of the stream held back %.2f s at most, the room %.2f s; "
      "the stop took %.3f s; peak memory %.1f MB\n",
      server.c_str(), latencyMs, load.c_str(), describe(run.found.holes).c_str(),
      framesIn(run.found.holes) / kToneBlockFrames, run.found.toneBlocks, run.found.judged, run.zeros.runs.size(),
      static_cast<double>(framesIn(run.zeros.runs)) / kRate, missedInTheRoomToo(run),
      describe(run.accounted, run.drops).c_str(),
      describe(run.found.unheard[0]).c_str(), describe(run.found.unheard[1]).c_str(),
      static_cast<long long>(run.found.shortBy), static_cast<long long>(run.found.roomShortBy),
      static_cast<long long>(run.dropped), run.overruns.size(),
      run.found.trackMedian, run.found.heardMedians[0], run.found.heardMedians[1], run.apartMs, streamApart,
      decibels(run.otherLevel / run.found.trackMedian), run.held, run.roomHeld, run.stopSeconds, run.peakMegabytes);
}

inline void AppTrackPulseTest::judge(const Run& run, bool shiftedByTheServer) {
  EXPECT_EQ(describe(run.found.holes), "none") << "stretches of the tone the listener heard and the track lacks";
  EXPECT_LE(run.found.shortBy, kShortByTolerance)
      << "frames of the tone the listener's monitor of the stream heard and the track lacks (the room lacks "
      << run.found.roomShortBy << ")";
  EXPECT_TRUE(run.found.judgedEnough()) << "only " << run.found.judged << " of the tone's " << run.found.toneBlocks
                                        << " blocks could be judged on what the listener heard";
  EXPECT_EQ(describe(unaccounted(run.accounted)), "none")
      << "runs of zeros in the tone that the stream itself did not have, and no count logged near them covers: "
      << describe(run.accounted, run.drops);
  EXPECT_EQ(run.dropped, 0) << "frames the tap dropped";
  EXPECT_EQ(run.overruns, std::vector<std::string>{}) << "the capture's rings overran";
  EXPECT_TRUE(run.longEnough) << "the track ends before the tone did";
  EXPECT_NEAR(run.found.trackMedian, kTonePeak, kTonePeak / 10) << "the tone's level";
  if (shiftedByTheServer) {
    EXPECT_LT(std::abs(*run.streamApartMs), kPlacementMs)
        << "the server shifted the stream " << *run.shiftMs << " ms from the room, and the tone lies "
        << *run.streamApartMs << " ms from where the stream's own count puts it";
  } else {
    EXPECT_LT(std::abs(run.apartMs), kPlacementMs) << "the tone lies " << run.apartMs << " ms from where it was heard";
  }
  EXPECT_LT(run.otherLevel, run.found.trackMedian / 100) << "the other application is in the track";
}

inline void AppTrackPulseTest::checkEveryRunOfZerosIsTheStreamsOrCounted() {
  const Others others = playOthers(GetParam().toneSeconds + 30);
  Run run;
  ASSERT_NO_FATAL_FAILURE(record(1, run));
  if (run.held > kTapKeepsSeconds) {
    GTEST_SKIP() << GetParam().server << " held the stream back for " << run.held << " s, longer than it keeps";
  }
  EXPECT_EQ(describe(unaccounted(run.accounted)), "none")
      << "runs of zeros in the tone that the stream itself did not have, and no count logged near them covers: "
      << describe(run.accounted, run.drops);
  EXPECT_EQ(run.overruns, std::vector<std::string>{}) << "the capture's rings overran";
}

inline void AppTrackPulseTest::checkEveryPieceOfTheToneIsThereAndWhereItWasHeard() {
  const std::string server = GetParam().server;
  // Long enough for every attempt's tone, and what each attempt does around it.
  const Others others = playOthers(3 * (GetParam().toneSeconds + 20));
  std::optional<Run> shifted;     // a run whose only fault was a misplacement the server's shift explains
  std::optional<Run> unjudgeable;  // a run the listener's recordings cannot judge whole
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Run run;
    ASSERT_NO_FATAL_FAILURE(record(attempt, run));
    if (run.held > kTapKeepsSeconds) {
      std::printf(
          "the listener saw %s hold a stream back for %.2f s while the tone played, longer than the "
          "server keeps for the tap (the tap dropped %lld frames): again\n",
          server.c_str(), run.held, static_cast<long long>(run.dropped));
      continue;
    }
    if (!run.found.judgedEnough()) {
      std::printf("the listener heard too little of the tone to judge %zu of its %zu blocks: again\n",
                  run.found.toneBlocks - run.found.judged, run.found.toneBlocks);
      unjudgeable = run;
      continue;
    }
    if (run.found.holes.empty() && run.found.lengthUnknown()) {
      std::printf(
          "the track is %lld frames short of the listener's monitor of the stream, and the room %lld: %s handed "
          "its copies of the stream different audio: again\n",
          static_cast<long long>(run.found.shortBy), static_cast<long long>(run.found.roomShortBy), server.c_str());
      unjudgeable = run;
      continue;
    }
    if (run.onlyMisplaced() && run.shifted() && attempt < 3) {
      std::printf("the listener's own monitor of the stream lies %.1f ms from the room: %s shifted the stream: again\n",
                  *run.shiftMs, server.c_str());
      shifted = run;
      continue;
    }
    judge(run, run.misplaced() && run.shifted());
    return;
  }
  // Every run after the last judged one was held back longer than the server keeps, or
  // judged too little to pass.
  if (shifted) return judge(*shifted, true);
  if (unjudgeable) return judge(*unjudgeable, unjudgeable->misplaced() && unjudgeable->shifted());
  GTEST_SKIP() << server << " held its streams back for longer than it keeps them in every run";
}

}  // namespace vorn::testing
