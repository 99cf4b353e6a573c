#pragma once
// The live view of a call's recording: what the engine hands out on liveAudio() while it
// records, which live captions and the level meters show. As in AppTrackStartCheck.hpp the
// person presses start while the other side already talks, on the newest of the
// application's streams (the others silent), and the person speaks into the microphone;
// the recording then runs for `toneSeconds` of the microphone's live audio, and on until
// the application's live audio has begun (up to 35 s more). However long the saved track
// waits for a stream the server is late with, or for one that joined and has not delivered
// yet, the application's live audio begins within 1.0 s of the microphone's and never
// falls more than 1.0 s behind the recording's running time.
//
// Each figure counts a track from where its first sample lies (its first anchor line), so
// audio the server never hands any monitor (PulseAudio gives a new monitor nothing of what
// its output rendered ahead) is not held against the live view. In seconds:
// - delay: when the host first received the application's live audio, after it first
//   received the microphone's, less how much later than the microphone's first sample the
//   application's lies (`app-later`, when that is positive).
// - lag, at every whole second of the recording's running time (from the microphone's
//   first sample): the running time, less how far the application's live audio received
//   by then reaches on it (its first sample lies `app-later` after the microphone's; what
//   lies before the microphone's counts nothing).
// - mic-lag: the longest lag of the microphone's own live audio, for scale: it includes
//   the microphone's first second, which waits for its timing to settle.
// The saved track is measured, not judged (the other checks judge it): `missing` counts its
// 0.1-s windows without the call (below half its level) among those the listener's own new
// monitor of the call's stream heard, leaving out each window that monitor lacked the call
// in within 50 ms either side (the stream's own dropout); `offset` is where the track places
// the call's first audio after where the microphone's track places the voice's first
// sound, both playing from before the start; `dropped` is what the capture logged as
// dropped from the application's track ("systrack.dropped").
//
// What alone excuses a figure over its bound comes from that listener (AppTrackStartCheck's,
// on connections of its own, made before a full server's slots are taken): its new streams
// on the output's monitor and on a monitor of the call's stream, opened just before the
// start. The server hands the tap's monitors no more than it hands those, so at a moment
// when it had handed one of them `h` seconds less than that stream played since its own
// first sample, a lag up to 1.0 s + `h` is excused, a longer one is not. An excused run is
// tried again, up to three runs; when every run was excused the test is skipped with the
// listener's reasons. Each run prints its figures on a "live:" line.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppTrackStartCheck.hpp"

namespace vorn::testing {

class AppTrackLivePulseTest : public AppTrackStartPulseTest {
 public:
  static constexpr double kKeepsPaceWithinSeconds = 1.0;
  // How long past its span a recording waits for the application's live audio to begin:
  // past the longest the saved track waits for a stream.
  static constexpr double kAwaitsTheApplicationSeconds = 35;

  void checkTheLiveAudioKeepsPace();

 private:
  // What one run measured, in seconds; infinity for what never came.
  struct LiveRun {
    double delay = 0;
    double lag = -std::numeric_limits<double>::infinity();  // the longest, at second `lagSecond`
    int lagSecond = 0;
    double micLag = 0;
    double appLater = 0;  // the application's first sample after the microphone's
    std::vector<double> missing;  // where each window without the call begins in the track
    std::size_t judged = 0, streamLacked = 0;
    double dropped = 0;  // what the capture logged as dropped from the application's track
    // The tap's recordings on the server just before the stop, and the connections they
    // are on (the process's shared one among them or not).
    std::size_t tapRecordings = 0, tapClients = 0;
    bool tapOnShared = false;
    double offset = 0;
    double freshRoom = 0, freshCall = 0;  // the listener's new streams' first audio, from the start
    int micRetries = 0;
    std::vector<Failure> failures;
  };

  void recordLive(LiveRun& run);
  // Takes every client the server has left but one into `others`, once the server has let
  // that one go.
  static void leaveOneClient(std::vector<std::unique_ptr<pulse::Connection>>& others);
  static void countTapRecordings(LiveRun& run);
  void printFigures(const LiveRun& run) const;
};

namespace appTrack {

// One track's live audio as the host received it: how many seconds of it had come by each
// host time.
class LiveTimeline {
 public:
  LiveTimeline(const std::vector<std::pair<std::uint64_t, LiveAudioChunk>>& chunks, LiveTrack track) {
    double total = 0;
    for (const auto& [at, chunk] : chunks) {
      if (chunk.track != track || chunk.samples.empty()) continue;
      total += static_cast<double>(chunk.samples.size()) / chunk.sampleRate;
      ends_.emplace_back(static_cast<double>(at), total);
    }
  }

  // When the first and the last of it came; infinity when none did.
  double first() const { return ends_.empty() ? std::numeric_limits<double>::infinity() : ends_.front().first; }
  double last() const { return ends_.empty() ? std::numeric_limits<double>::infinity() : ends_.back().first; }
  // The seconds that had come by host time `at`.
  double secondsBy(double at) const {
    const auto after = std::upper_bound(ends_.begin(), ends_.end(), at,
                                        [](double moment, const auto& end) { return moment < end.first; });
    return after == ends_.begin() ? 0 : std::prev(after)->second;
  }

 private:
  std::vector<std::pair<double, double>> ends_;
};

}  // namespace appTrack

inline void AppTrackLivePulseTest::leaveOneClient(std::vector<std::unique_ptr<pulse::Connection>>& others) {
  others = takeEveryClient();
  ASSERT_FALSE(others.empty()) << "the server had no client left";
  ASSERT_LT(others.size(), 256u) << "the server never ran out of clients";
  int error = 0;
  const auto listed = pulse::Connection::shared().clients(error);
  ASSERT_TRUE(listed) << "the server did not list its clients: " << pa_strerror(error);
  others.pop_back();
  // The server lets a client go once it has read the disconnection; the guard only keeps
  // a broken test from hanging.
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto now = pulse::Connection::shared().clients(error);
    if (now && now->size() < listed->size()) return;
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the server never let the client go";
    std::this_thread::sleep_for(10ms);
  }
}

inline void AppTrackLivePulseTest::countTapRecordings(LiveRun& run) {
  std::uint32_t shared = PA_INVALID_INDEX;
  {
    const pulse::Connection::Session session = pulse::Connection::shared().lock();
    if (session.context()) shared = pa_context_get_index(session.context());
  }
  std::set<std::uint32_t> clients;
  for (const pulse::SourceOutputInfo& output : pulse::Connection::shared().sourceOutputs()) {
    if (output.name != "vorn-capture-tap") continue;
    ++run.tapRecordings;
    if (output.client) clients.insert(*output.client);
  }
  run.tapClients = clients.size();
  run.tapOnShared = clients.count(shared) > 0;
}

inline void AppTrackLivePulseTest::recordLive(LiveRun& run) {
  // The voice and the players outlast the run, its wait for the application and the stop.
  const double span = GetParam().toneSeconds;
  const double playing = span + kAwaitsTheApplicationSeconds + 60;
  const std::filesystem::path voiceFile = temp / ("live-voice-" + std::to_string(static_cast<int>(playing)) + ".raw");
  if (!std::filesystem::exists(voiceFile)) writeTone(voiceFile, kVoiceHz, 0.5, playing);
  const auto voice = playTone(voiceFile, "org.vorn.test.voice", "quiet");
  std::vector<Player> players;
  std::uint32_t newest = 0;
  ASSERT_NO_FATAL_FAILURE(playStreams(Tones::onTheNewest, GetParam().streams, players, newest, playing));
  StartListener listener;
  ASSERT_TRUE(listener.waitUntilEveryToneIsHeard({&players.back()}))
      << "the room never heard the call, or the microphone's source the voice";
  // Declared before the engine, so the slots stay taken until it has stopped.
  std::vector<std::unique_ptr<pulse::Connection>> others;
  if (GetParam().oneClientLeft) {
    ASSERT_NO_FATAL_FAILURE(leaveOneClient(others));
  }

  LogCapture logs;
  auto capture = std::make_unique<RealCaptureEngine>(false);
  Gathered<LiveAudioChunk> live(capture->liveAudio());
  listener.openFreshStreams(newest);
  const double ticks = appTrack::ticksPerSecond();
  const auto startAsked = static_cast<double>(HostClock::current().now());
  startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, GetParam().server);
  ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
  const bool recorded = live.waitUntil(
      [&](const auto& c) {
        const double mic = seconds(c, LiveTrack::microphone);
        return mic >= span + 0.5 && (seconds(c, LiveTrack::system) > 0 || mic >= span + kAwaitsTheApplicationSeconds);
      },
      std::chrono::seconds(static_cast<int>(span + kAwaitsTheApplicationSeconds) + 30));
  ASSERT_TRUE(recorded) << "the microphone's live audio stood still at " << seconds(live.values(), LiveTrack::microphone)
                        << " s";
  countTapRecordings(run);
  const auto audio = capture->stop();
  ASSERT_TRUE(audio);
  const std::vector<std::string> logged = logs.messages("capture");
  run.micRetries = static_cast<int>(std::count_if(
      logged.begin(), logged.end(), [](const auto& text) { return text.starts_with("start.mic-failed"); }));
  run.dropped = static_cast<double>(droppedFramesLogged(logs)) / kRate;

  const auto anchors = anchorTimes(*audio);
  ASSERT_TRUE(anchors.count("mic")) << "the microphone's track has no anchor line";
  const auto micAnchor = static_cast<double>(anchors.at("mic").front());
  const bool sysRecorded = anchors.count("sys") > 0;
  const double sysAnchor = sysRecorded ? static_cast<double>(anchors.at("sys").front()) : micAnchor;
  run.appLater = (sysAnchor - micAnchor) / ticks;

  const auto chunks = live.timedValues();
  const appTrack::LiveTimeline mic(chunks, LiveTrack::microphone), app(chunks, LiveTrack::system);
  run.delay = (app.first() - mic.first()) / ticks - std::max(0.0, run.appLater);
  std::vector<std::pair<int, double>> lags;  // each whole second, and the lag then
  for (int second = 1; micAnchor + second * ticks <= mic.last(); ++second) {
    const double at = micAnchor + second * ticks;
    lags.emplace_back(second, second - std::max(0.0, run.appLater + app.secondsBy(at)));
    if (lags.back().second > run.lag) run.lag = lags.back().second, run.lagSecond = second;
    run.micLag = std::max(run.micLag, static_cast<double>(second) - mic.secondsBy(at));
  }

  // The saved track against the listener's own monitor of the call's stream, once that
  // has heard up to the track's end, however long the server held it back.
  const auto fromStart = [&](double hostTime) { return (hostTime - startAsked) / ticks; };
  const std::vector<std::int16_t> sys = sysRecorded ? decodeTrack(*audio, "sys") : std::vector<std::int16_t>();
  const double rate = sysRecorded ? trackRate(*audio, "sys") : kRate;
  const double trackEnd = sysAnchor + static_cast<double>(sys.size()) / rate * ticks;
  listener.waitUntil([&] { return listener.freshCall.heardUntil() >= trackEnd; });
  const auto micTrack = decodeTrack(*audio, "mic");
  const auto voiceAt = onsetIndex(micTrack);
  const auto callAt = appTrack::firstToneIndex(sys, rate, kCallHz, 0.25);
  run.offset = voiceAt && callAt ? (sysAnchor + static_cast<double>(*callAt) / rate * ticks -
                                    micAnchor - static_cast<double>(*voiceAt) / trackRate(*audio, "mic") * ticks) /
                                       ticks
                                 : std::numeric_limits<double>::infinity();
  listener.with([&] {
    run.freshRoom = fromStart(listener.freshRoom.firstFrame());
    run.freshCall = fromStart(listener.freshCall.firstFrame());
    const auto tenth = static_cast<std::size_t>(rate / 10);
    for (std::size_t first = 0; first + tenth <= sys.size(); first += tenth) {
      const double at = sysAnchor + static_cast<double>(first) / rate * ticks;
      if (!listener.freshCall.heardOver(at - 0.05 * ticks, at + 0.15 * ticks)) continue;
      ++run.judged;
      constexpr std::array<double, 3> kNear{-0.05, 0, 0.05};
      const bool lacked = std::any_of(kNear.begin(), kNear.end(), [&](double by) {
        return listener.freshCall.toneAt(at + by * ticks, kCallHz, 0.1) < 0.25;
      });
      if (lacked) {
        ++run.streamLacked;
      } else if (toneAmplitude(sys, rate, kCallHz, first, tenth) < 0.25) {
        run.missing.push_back(static_cast<double>(first) / rate);
      }
    }

    // A figure over the bound is excused within the bound of how far the server stood
    // behind with either of the listener's new streams at that moment.
    const auto excuse = [&](double at, double figure) {
      const double room = listener.freshRoom.lagAt(at), call = listener.freshCall.lagAt(at);
      if (!(figure <= kKeepsPaceWithinSeconds + std::max(room, call))) return std::string();
      return "the server stood " + appTrack::secondsText(std::max(room, call)) +
             " behind with the listener's new stream on " + (room >= call ? "the output's monitor" : "the call's stream");
    };
    if (!(run.delay <= kKeepsPaceWithinSeconds)) {
      const double at = std::isfinite(app.first()) ? app.first() : mic.last();
      run.failures.push_back({"the application's live audio began " + appTrack::secondsText(run.delay) +
                                  " after the microphone's",
                              excuse(at, run.delay)});
    }
    std::string late, excused, why;
    for (const auto& [second, lag] : lags) {
      if (lag <= kKeepsPaceWithinSeconds) continue;
      const std::string figure = std::to_string(second) + " s: " + appTrack::secondsText(lag);
      const std::string reason = excuse(micAnchor + second * ticks, lag);
      if (reason.empty()) {
        late += (late.empty() ? "" : ", ") + figure;
      } else {
        excused += (excused.empty() ? "" : ", ") + figure;
        why += (why.empty() ? "" : "; ") + reason + " at " + std::to_string(second) + " s";
      }
    }
    if (!late.empty()) run.failures.push_back({"the application's live audio lagged the recording by " + late, ""});
    if (!excused.empty()) {
      run.failures.push_back({"the application's live audio lagged the recording by " + excused, why});
    }
  });
}

inline void AppTrackLivePulseTest::printFigures(const LiveRun& run) const {
  std::string missingAt;
  for (const double at : run.missing) missingAt += (missingAt.empty() ? "" : ",") + appTrack::secondsText(at);
  std::printf(
      "live: server=%s buffer=%dms streams=%d clients=%s busy=%u delay=%s lag=%s (at %d s) mic-lag=%s app-later=%s "
      "missing=%zu/%zu (at %s; the stream's own monitor lacked %zu) dropped=%s offset=%s fresh-room=%s "
      "fresh-call=%s mic-retries=%d tap=%zu recordings on %zu clients%s\n",
      GetParam().server.c_str(), GetParam().latencyMs, GetParam().streams,
      GetParam().oneClientLeft ? "one-left" : "free", busy_ ? busy_->count() : 0u,
      appTrack::secondsText(run.delay).c_str(), appTrack::secondsText(run.lag).c_str(), run.lagSecond,
      appTrack::secondsText(run.micLag).c_str(), appTrack::secondsText(run.appLater).c_str(), run.missing.size(),
      run.judged, missingAt.empty() ? "none" : missingAt.c_str(), run.streamLacked,
      appTrack::secondsText(run.dropped).c_str(), appTrack::secondsText(run.offset).c_str(), appTrack::secondsText(run.freshRoom).c_str(),
      appTrack::secondsText(run.freshCall).c_str(), run.micRetries, run.tapRecordings, run.tapClients,
      run.tapOnShared ? " (the shared one among them)" : "");
}

inline void AppTrackLivePulseTest::checkTheLiveAudioKeepsPace() {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the application's live audio must keep within a second of the recording");
  judgeRuns([&](std::vector<Failure>& failed) {
    LiveRun run;
    ASSERT_NO_FATAL_FAILURE(recordLive(run));
    printFigures(run);
    failed = run.failures;
  });
}

}  // namespace vorn::testing
