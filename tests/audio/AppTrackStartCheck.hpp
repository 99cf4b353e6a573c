#pragma once
// The start of a call's recording: the person presses start while the other side already
// talks, and the application plays through several streams at once, as a browser does with
// a stream per tab: the call on the newest stream (the tab opened last), the others silent.
// Every track begins with the press: the microphone's first sound, the application's
// track's first sample and the call's first audio in that track all lie within 0.3 s of the
// moment start() was called, whether the application holds 1, 5, 20 or 32 streams, and
// start() holds its caller no longer than the microphone's first buffer takes. In a second
// form every stream plays a tone of its own (500 Hz and up, 250 Hz apart, each at a peak of
// 0.5 / streams so the sum never clips), and each stream's first audio in the track is
// held to the same 0.3 s.
//
// Every figure is a time on the host clock less the moment start() was first called:
// - held: how long the start kept its caller, to the return of the call that succeeded
//   (startCapture() tries a start whose PipeWire microphone stayed silent again, as a person
//   presses start again; the meeting began at the first press all the same).
// - mic: the microphone's first sound. A voice (440 Hz at half scale) plays into the
//   microphone from before the start, so its track's first sample above a quarter of full
//   scale, placed by the track's first anchor line, is the first the person would hear of
//   themselves; the anchor alone would pass a track that begins with zeros nobody said.
// - app: the application's track's first sample, its first anchor line.
// - call, and in the second form each stream: the middle of the first 10-ms window (one
//   every 2.5 ms) in which the track holds the stream's frequency at half its level or more
//   (toneAmplitude's Hann-windowed Goertzel filter), placed by the track's first anchor and
//   the window's index. The silence before it inside the track is counted in samples,
//   whatever the anchor says; the anchors themselves are held to a tone heard at a known
//   instant, within about 10 ms, by CaptureOutagePulseTest.cpp.
// One line per run ("start: ...") prints every figure, for app-track-campaign to gather.
//
// The bound on held: start() returns once the microphone has delivered, and its first
// buffer (4096 frames, 85 ms at 48 kHz) and the engine's look every 50 ms put that return
// 0.05 to 0.14 s after the microphone's first sample in every run measured whose
// microphone began within a second, on both servers, idle and busy; so a start whose
// microphone began within 0.3 s has returned by 0.45 s. A longer hold waited for something
// else, such as the application's streams, which must cost it nothing.
//
// What alone excuses a failing figure comes from a listener with connections of its own:
// - Just before start() is called it opens streams of its own that the server has not run
//   before: on the microphone's source, on the output's monitor and on a monitor of the
//   call's stream. When the server gave one of them its first audio only later than 0.2 s
//   after the start, it was not running new streams (a busy PipeWire now and then takes
//   seconds to), and the engine, which asked after the listener, cannot have had its own
//   sooner: a figure that lies within its bound of that stream's first audio is excused
//   (the microphone's stream excuses the microphone's figure and the hold, the other two
//   the application's track's), a later one is not.
// - Since before the start it records the room (the output's monitor) and the microphone's
//   source: a stream's figure is excused when the room lacked that stream's tone, 10 ms at
//   a time, from 0.3 s after the start until the track has it (the server starved its
//   player), the microphone's when its source lacked the voice so; and the tracks' figures
//   when the server held these recordings back for 30 s.
// An excused run is tried again, up to three runs; when every run was excused the test is
// skipped with the listener's reasons. A figure that fails without such an excuse fails the
// test.
//
// The players' buffers are the cell's: the campaign and the suite give PipeWire 200 ms, as
// its other checks under load, and PulseAudio 50 ms, as conferencing clients play:
// PulseAudio hands a new monitor nothing of what its output rendered ahead, which a large
// buffer makes long (a monitor of a player with a 2-s buffer is silent for 1 s).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AppTrackPulseCheck.hpp"

namespace vorn::testing {

class AppTrackStartPulseTest : public AppTrackPulseTest {
 public:
  static constexpr double kBeginsWithinSeconds = 0.3;
  static constexpr double kHoldsAtMostSeconds = 0.45;
  // How soon a server that runs new streams promptly gives the listener's their first audio.
  static constexpr double kServerRunsWithinSeconds = 0.2;
  static constexpr double kVoiceHz = 440, kCallHz = 1000;

  // Which of the application's streams play a tone: the newest alone, the call, the
  // others silence; or every one a tone of its own.
  enum class Tones { onTheNewest, onEveryStream };
  void checkEveryTrackBeginsWithTheStart(Tones tones = Tones::onTheNewest);

 protected:
  class StartListener;
  // One of the application's players, oldest first; `frequency` 0 plays silence.
  struct Player {
    std::unique_ptr<ChildProcess> process;
    double frequency = 0, peak = 0;
  };
  // The application's `count` streams, all playing once it returns, the newest opened
  // last, each for `seconds`.
  void playStreams(Tones tones, int count, std::vector<Player>& players, std::uint32_t& newest, double seconds = 30);
  // A figure that fails, with its excuse (empty when none).
  struct Failure {
    std::string what, excuse;
  };
  // Up to three runs, each made by `run` (called with the run's failures to fill in): the
  // first run with a failure nothing excuses fails the test, one without failures passes
  // it, and one whose every failure is excused is tried again; when every run was excused
  // the test is skipped with the excuses.
  template <class Record>
  void judgeRuns(Record run);

 private:
  // What one run measured: seconds from the start, infinity for what never came.
  struct StartRun {
    double held = 0;
    double mic = 0, app = 0;
    // Each toned stream's first audio in the track, oldest first, and its place among the
    // application's streams (1 the oldest).
    std::vector<double> streams;
    std::vector<int> places;
    int micRetries = 0;
    // The listener's fresh streams' first audio, from the start: microphone, room, call.
    double freshMic = 0, freshRoom = 0, freshCall = 0;
    // Why each figure, should it fail, is excused; empty when nothing excuses it.
    std::string heldExcuse, micExcuse, appExcuse;
    std::vector<std::string> streamExcuses;  // each toned stream's own, oldest first
  };

  void recordStart(Tones tones, StartRun& run);
  // The figures that fail, each with its excuse (empty when none).
  static std::vector<Failure> failures(const StartRun& run);
  void printFigures(Tones tones, const StartRun& run) const;
};

namespace appTrack {

inline std::string secondsText(double seconds) {
  if (!std::isfinite(seconds)) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", seconds);
  return text;
}

// What one of the listener's streams heard, each frame placed on the host clock by the
// stream's own count (frame 0 at the earliest bound over every buffer, as HeardStream
// places it; what the server lost is silence). A probe keeps only that placement.
class PlacedAudio {
 public:
  explicit PlacedAudio(bool keepsAudio) : keepsAudio_(keepsAudio) {}

  void note(const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
    const double end = static_cast<double>(timing.position) + static_cast<double>(frames);
    firstFrame_ = std::min(firstFrame_, static_cast<double>(timing.now) - end / 48000 * ticksPerSecond());
    framesHeard_ = std::max(framesHeard_, static_cast<std::int64_t>(end));
    arrivals_.push_back({static_cast<double>(timing.now), framesHeard_});
    if (!keepsAudio_) return;
    for (std::size_t i = 0; i < frames; ++i) {
      const auto at = static_cast<std::size_t>(timing.position) + i;
      if (audio_.size() < at) audio_.resize(at, 0);
      if (audio_.size() == at) {
        audio_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 1.0f) * 32767)));
      }
    }
  }

  // The host time of frame 0; infinity before any audio.
  double firstFrame() const { return firstFrame_; }
  // The host time up to which the stream has heard.
  double heardUntil() const { return firstFrame_ + static_cast<double>(framesHeard_) / 48000 * ticksPerSecond(); }
  // Whether the stream has heard the whole stretch from host time `from` to `to`.
  bool heardOver(double from, double to) const { return from >= firstFrame_ && to <= heardUntil(); }
  // The amplitude of `frequency` over the `seconds` heard from host time `at`.
  double toneAt(double at, double frequency, double seconds = 0.01) const {
    const double frame = (at - firstFrame_) / ticksPerSecond() * 48000;
    if (!(frame >= 0)) return 0;
    return toneAmplitude(audio_, 48000, frequency, static_cast<std::size_t>(frame),
                         static_cast<std::size_t>(seconds * 48000));
  }
  // How far the stream stood behind host time `at` then, in seconds: `at` less the end of
  // what had come by then, counted from frame 0, so that what the server never handed it
  // before its frame 0 is not counted; infinity when nothing ever came.
  double lagAt(double at) const {
    if (!std::isfinite(firstFrame_)) return std::numeric_limits<double>::infinity();
    const auto after = std::upper_bound(arrivals_.begin(), arrivals_.end(), at,
                                        [](double moment, const auto& arrival) { return moment < arrival.first; });
    const std::int64_t heard = after == arrivals_.begin() ? 0 : std::prev(after)->second;
    return (at - firstFrame_) / ticksPerSecond() - static_cast<double>(heard) / 48000;
  }

 private:
  bool keepsAudio_;
  double firstFrame_ = std::numeric_limits<double>::infinity();
  std::int64_t framesHeard_ = 0;
  std::vector<std::pair<double, std::int64_t>> arrivals_;  // each buffer's host time, and the frames heard by then
  std::vector<std::int16_t> audio_;
};

// The index of the middle of the first 10-ms window of `track`, one every 2.5 ms, that holds
// `frequency` at `level` or more; none when none does.
inline std::optional<std::size_t> firstToneIndex(const std::vector<std::int16_t>& track, double rate, double frequency,
                                                 double level) {
  const auto window = static_cast<std::size_t>(rate / 100), hop = window / 4;
  for (std::size_t first = 0; first + window <= track.size(); first += hop) {
    if (toneAmplitude(track, rate, frequency, first, window) >= level) return first + window / 2;
  }
  return std::nullopt;
}

}  // namespace appTrack

// The listener: on a connection of its own, the room (the output's monitor) and the
// microphone's source recorded from when it is made, and from openFreshStreams() on,
// streams the server has not run before, each on a connection of its own, connected
// beforehand: PipeWire skips a recording's turn while its client has others' audio to hand
// over, which would keep a fresh stream waiting behind the room for seconds.
class AppTrackStartPulseTest::StartListener {
 public:
  StartListener() {
    room_ = hear(connection_, "speakers.monitor", std::nullopt, room);
    voice_ = hear(connection_, "quiet.monitor", std::nullopt, voice);
    for (auto& connection : freshConnections_) connection.isConnected();
  }
  ~StartListener() {
    fresh_.clear();
    voice_.reset();
    room_.reset();
  }

  // On the microphone's source, the output's monitor, and a monitor of stream `call`.
  void openFreshStreams(std::uint32_t call) {
    fresh_.push_back(hear(freshConnections_[0], "quiet.monitor", std::nullopt, freshMic));
    fresh_.push_back(hear(freshConnections_[1], "speakers.monitor", std::nullopt, freshRoom));
    fresh_.push_back(hear(freshConnections_[2], std::nullopt, call, freshCall));
  }

  // Waits until `ready()` holds (called with the listener's lock held); the guard only keeps
  // a broken test from hanging.
  template <class F>
  bool waitUntil(F ready, std::chrono::seconds guard = 30s) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(lock, guard, ready);
  }
  // Calls `read()` with the listener's lock held.
  template <class F>
  auto with(F read) {
    std::lock_guard lock(mutex_);
    return read();
  }

  // Waits until the room heard every one of `toned`'s tone and the microphone's source the
  // voice, each over its last 10 ms heard.
  bool waitUntilEveryToneIsHeard(const std::vector<const Player*>& toned) {
    return waitUntil([&] {
      const double last = room.heardUntil() - 0.02 * appTrack::ticksPerSecond();
      const double lastVoice = voice.heardUntil() - 0.02 * appTrack::ticksPerSecond();
      if (voice.toneAt(lastVoice, kVoiceHz) < 0.25) return false;
      return std::all_of(toned.begin(), toned.end(), [&](const Player* player) {
        return room.toneAt(last, player->frequency) >= player->peak / 2;
      });
    });
  }

  appTrack::PlacedAudio room{true}, voice{true};
  appTrack::PlacedAudio freshMic{false}, freshRoom{false}, freshCall{true};

 private:
  std::unique_ptr<pulse::Stream> hear(pulse::Connection& connection, std::optional<std::string> device,
                                      std::optional<std::uint32_t> stream, appTrack::PlacedAudio& into) {
    pulse::Stream::Options options;
    options.name = "listener";
    options.device = std::move(device);
    options.monitorSinkInput = stream;
    options.sampleRate = 48000;
    options.channels = 1;
    options.fragmentFrames = 1024;
    return pulse::Stream::record(
        connection, options,
        [this, &into](const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
          std::lock_guard lock(mutex_);
          into.note(samples, frames, timing);
          more_.notify_all();
        });
  }

  pulse::Connection connection_{"vorn-test-listener"};
  std::array<pulse::Connection, 3> freshConnections_{pulse::Connection{"vorn-test-listener-mic"},
                                                     pulse::Connection{"vorn-test-listener-room"},
                                                     pulse::Connection{"vorn-test-listener-call"}};
  std::mutex mutex_;
  std::condition_variable more_;
  std::unique_ptr<pulse::Stream> room_, voice_;
  std::vector<std::unique_ptr<pulse::Stream>> fresh_;
};

inline void AppTrackStartPulseTest::playStreams(Tones tones, int count, std::vector<Player>& players,
                                                std::uint32_t& newest, double seconds) {
  const std::string length = "-" + std::to_string(static_cast<int>(seconds)) + "s";
  const std::filesystem::path silence = temp / ("start-silence" + length + ".raw");
  if (!std::filesystem::exists(silence)) writeTone(silence, 1000, 0, seconds);
  for (int i = 0; i < count; ++i) {
    Player player;
    if (tones == Tones::onEveryStream) {
      player.frequency = 500 + 250 * i;
      player.peak = 0.5 / count;
    } else if (i == count - 1) {
      player.frequency = kCallHz;
      player.peak = 0.5;
    }
    players.push_back(std::move(player));
  }
  // The older streams first, then the call's once they all play: the server numbers its
  // streams in the order they open, and a tap joins them in that order.
  const auto launch = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      Player& player = players[i];
      std::filesystem::path file = silence;
      if (player.frequency > 0) {
        file = temp / ("start-" + std::to_string(static_cast<int>(player.frequency)) + "-" + std::to_string(count) +
                       length + ".raw");
        if (!std::filesystem::exists(file)) writeTone(file, player.frequency, player.peak, seconds);
      }
      player.process = playTone(file, kApp, "speakers", {}, GetParam().latencyMs);
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::size_t playing = 0;
      for (const auto& process : SystemAudio::system().audioProcesses()) {
        for (std::size_t i = from; i < to; ++i) {
          if (process.pid != players[i].process->pid() || !process.isRunningOutput) continue;
          ++playing;
          if (i == players.size() - 1) newest = process.objectID;
        }
      }
      if (playing >= to - from) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "only " << playing << " of the streams play";
      std::this_thread::yield();
    }
  };
  ASSERT_NO_FATAL_FAILURE(launch(0, players.size() - 1));
  ASSERT_NO_FATAL_FAILURE(launch(players.size() - 1, players.size()));
}

inline void AppTrackStartPulseTest::recordStart(Tones tones, StartRun& run) {
  std::vector<Player> players;
  std::uint32_t newest = 0;
  ASSERT_NO_FATAL_FAILURE(playStreams(tones, GetParam().streams, players, newest));
  std::vector<const Player*> toned;
  for (const Player& player : players) {
    if (player.frequency > 0) toned.push_back(&player);
  }

  StartListener listener;
  // The other side talks and the person speaks before the start.
  ASSERT_TRUE(listener.waitUntilEveryToneIsHeard(toned))
      << "the room never heard every stream's tone, or the microphone's source the voice";

  LogCapture logs;
  auto capture = std::make_unique<RealCaptureEngine>(false);
  Gathered<LiveAudioChunk> live(capture->liveAudio());
  listener.openFreshStreams(newest);
  const double ticks = appTrack::ticksPerSecond();
  const auto startAsked = static_cast<double>(HostClock::current().now());
  const auto asked = std::chrono::steady_clock::now();
  startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, GetParam().server);
  run.held = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
  // A stream that joined by the time start() returned has its first audio in the track
  // within the hold; two seconds more hold it whatever the server's bursts.
  const double enough = std::max(run.held, 1.0) + 2;
  ASSERT_TRUE(live.waitUntil(
      [&](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1 && seconds(c, LiveTrack::system) >= enough; },
      60s))
      << "both tracks record: microphone " << seconds(live.values(), LiveTrack::microphone) << " s, application "
      << seconds(live.values(), LiveTrack::system) << " s";
  const auto audio = capture->stop();
  ASSERT_TRUE(audio);
  const std::vector<std::string> logged = logs.messages("capture");
  run.micRetries = static_cast<int>(std::count_if(
      logged.begin(), logged.end(), [](const auto& text) { return text.starts_with("start.mic-failed"); }));

  const auto anchors = anchorTimes(*audio);
  ASSERT_TRUE(anchors.count("mic") && anchors.count("sys")) << "a track without an anchor line";
  const auto fromStart = [&](double hostTime) { return (hostTime - startAsked) / ticks; };
  const auto mic = decodeTrack(*audio, "mic");
  const auto micSound = onsetIndex(mic);
  run.mic = micSound ? fromStart(static_cast<double>(anchors.at("mic").front()) +
                                 static_cast<double>(*micSound) / trackRate(*audio, "mic") * ticks)
                     : std::numeric_limits<double>::infinity();
  const double sysAnchor = static_cast<double>(anchors.at("sys").front());
  run.app = fromStart(sysAnchor);
  const auto sys = decodeTrack(*audio, "sys");
  const double sysRate = trackRate(*audio, "sys");
  for (const Player* player : toned) {
    run.places.push_back(static_cast<int>(player - players.data()) + 1);
    const auto first = appTrack::firstToneIndex(sys, sysRate, player->frequency, player->peak / 2);
    run.streams.push_back(first ? fromStart(sysAnchor + static_cast<double>(*first) / sysRate * ticks)
                                : std::numeric_limits<double>::infinity());
  }

  // The listener's view of the start, however long the server held it back.
  const double trackEnd = sysAnchor + static_cast<double>(sys.size()) / sysRate * ticks;
  const bool heard = listener.waitUntil(
      [&] { return listener.room.heardUntil() >= trackEnd && listener.voice.heardUntil() >= trackEnd; });
  listener.with([&] {
    run.freshMic = fromStart(listener.freshMic.firstFrame());
    run.freshRoom = fromStart(listener.freshRoom.firstFrame());
    run.freshCall = fromStart(listener.freshCall.firstFrame());
    // A server that ran the listener's new stream late excuses a figure that lies within
    // the figure's bound of that stream's first audio, not any later.
    const auto ranLate = [](const char* what, double ran, double figure, double bound) {
      if (!(ran > kServerRunsWithinSeconds) || !(figure <= ran + bound)) return std::string();
      return "the server gave the listener's new stream " + std::string(what) + " its first audio " +
             appTrack::secondsText(ran) + " after the start";
    };
    // A source that lacked its sound, 10 ms at a time, from the bound until the track has it
    // (or ends) cannot have had it in the track any sooner.
    const auto lacked = [&](const appTrack::PlacedAudio& heardBy, double frequency, double level, double figure) {
      const double until = std::isfinite(figure) ? startAsked + (figure - 0.02) * ticks : trackEnd;
      bool looked = false;
      for (double at = startAsked + kBeginsWithinSeconds * ticks; at < until; at += 0.01 * ticks) {
        if (heardBy.toneAt(at, frequency) >= level) return false;
        looked = true;
      }
      return looked;
    };
    const std::string heldBack =
        heard ? std::string() : "the server held the listener's room and microphone back for 30 s";
    run.heldExcuse = ranLate("on the microphone's source", run.freshMic, run.held, kHoldsAtMostSeconds);
    run.micExcuse = heldBack;
    if (run.micExcuse.empty()) {
      run.micExcuse = ranLate("on the microphone's source", run.freshMic, run.mic, kBeginsWithinSeconds);
    }
    if (run.micExcuse.empty() && lacked(listener.voice, kVoiceHz, 0.25, run.mic)) {
      run.micExcuse = "the microphone's source lacked the voice until the track has it";
    }
    const double serverRan = std::max(run.freshRoom, run.freshCall);
    run.appExcuse = ranLate("on the output's monitor or the call's stream", serverRan, run.app, kBeginsWithinSeconds);
    for (std::size_t i = 0; i < toned.size(); ++i) {
      std::string excuse = heldBack;
      if (excuse.empty()) {
        excuse =
            ranLate("on the output's monitor or the call's stream", serverRan, run.streams[i], kBeginsWithinSeconds);
      }
      if (excuse.empty() && lacked(listener.room, toned[i]->frequency, toned[i]->peak / 2, run.streams[i])) {
        excuse = "the room lacked the " + std::to_string(static_cast<int>(toned[i]->frequency)) +
                 "-Hz stream until the track has it";
      }
      run.streamExcuses.push_back(excuse);
    }
  });
}

inline std::vector<AppTrackStartPulseTest::Failure> AppTrackStartPulseTest::failures(const StartRun& run) {
  std::vector<Failure> found;
  const auto over = [&](double figure, double bound, const std::string& what, const std::string& excuse) {
    if (!(figure <= bound)) found.push_back({what + " " + appTrack::secondsText(figure) + " after the start", excuse});
  };
  over(run.held, kHoldsAtMostSeconds, "start() returned", run.heldExcuse);
  over(run.mic, kBeginsWithinSeconds, "the microphone's first sound came", run.micExcuse);
  over(run.app, kBeginsWithinSeconds, "the application's track began", run.appExcuse);
  const std::string count = std::to_string(run.places.back());
  if (run.streams.size() == 1) {
    over(run.streams[0], kBeginsWithinSeconds,
         "the call's audio (the newest of " + count + " streams) began in the track", run.streamExcuses[0]);
    return found;
  }
  // The late streams without an excuse in one message, oldest first.
  std::string late;
  for (std::size_t i = 0; i < run.streams.size(); ++i) {
    if (run.streams[i] <= kBeginsWithinSeconds) continue;
    const std::string stream = "stream " + std::to_string(run.places[i]) + " of " + count;
    if (!run.streamExcuses[i].empty()) {
      found.push_back({"the audio of " + stream + " began in the track " + appTrack::secondsText(run.streams[i]) +
                           " after the start",
                       run.streamExcuses[i]});
      continue;
    }
    late += (late.empty() ? "" : ", ") + stream + " at " + appTrack::secondsText(run.streams[i]);
  }
  if (!late.empty())
    found.push_back({"the audio of these streams (the oldest first) began in the track later: " + late, ""});
  return found;
}

inline void AppTrackStartPulseTest::printFigures(Tones tones, const StartRun& run) const {
  double worst = -std::numeric_limits<double>::infinity();
  int worstAt = 0;
  for (std::size_t i = 0; i < run.streams.size(); ++i) {
    if (!(run.streams[i] <= worst)) worst = run.streams[i], worstAt = run.places[i];
  }
  std::printf(
      "start: server=%s buffer=%dms streams=%d tones=%s busy=%u held=%s mic=%s app=%s call=%s streams-worst=%s "
      "(stream %d of %d) mic-retries=%d fresh-mic=%s fresh-room=%s fresh-call=%s\n",
      GetParam().server.c_str(), GetParam().latencyMs, GetParam().streams,
      tones == Tones::onEveryStream ? "every" : "newest", busy_ ? busy_->count() : 0u,
      appTrack::secondsText(run.held).c_str(), appTrack::secondsText(run.mic).c_str(),
      appTrack::secondsText(run.app).c_str(), appTrack::secondsText(run.streams.back()).c_str(),
      appTrack::secondsText(worst).c_str(), worstAt, GetParam().streams, run.micRetries,
      appTrack::secondsText(run.freshMic).c_str(), appTrack::secondsText(run.freshRoom).c_str(),
      appTrack::secondsText(run.freshCall).c_str());
}

inline void AppTrackStartPulseTest::checkEveryTrackBeginsWithTheStart(Tones tones) {
  writeTone(temp / "voice.raw", kVoiceHz, 0.5, 120);
  const auto voice = playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  judgeRuns([&](std::vector<Failure>& failed) {
    StartRun run;
    ASSERT_NO_FATAL_FAILURE(recordStart(tones, run));
    printFigures(tones, run);
    failed = failures(run);
  });
}

template <class Record>
void AppTrackStartPulseTest::judgeRuns(Record run) {
  std::string excused;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    std::vector<Failure> failed;
    ASSERT_NO_FATAL_FAILURE(run(failed));
    const bool everyOneExcused =
        std::all_of(failed.begin(), failed.end(), [](const Failure& failure) { return !failure.excuse.empty(); });
    if (!failed.empty() && everyOneExcused) {
      std::string why;
      for (const Failure& failure : failed) why += (why.empty() ? "" : "; ") + failure.what + ": " + failure.excuse;
      std::printf("%s: again\n", why.c_str());
      excused += std::string(excused.empty() ? "" : "; ") + "run " + std::to_string(attempt) + ": " + why;
      continue;
    }
    for (const Failure& failure : failed) {
      if (failure.excuse.empty()) {
        ADD_FAILURE() << failure.what;
      } else {
        std::printf("%s: excused (%s)\n", failure.what.c_str(), failure.excuse.c_str());
      }
    }
    return;
  }
  GTEST_SKIP() << "the listener excused every run: " << excused;
}

}  // namespace vorn::testing
