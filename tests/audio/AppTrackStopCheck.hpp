#pragma once
// The end of a call: the recording stops while the application still plays, and on a busy
// PipeWire while the server holds the application's stream back. What it played before the
// stop is the track's last audio: the tone reaches the stop (to within one fragment, 43 ms),
// with no hole the listener did not hear too, nothing dropped and no ring overrun.
//
// The run waits, once the room has heard two seconds of the tone, until the listener's own
// monitor of the stream has gone 0.3 s without a buffer while the room goes on (the server
// holds the stream back), and stops then; a run in which no hold comes within 15 s stops
// there, at a moment the test did not choose. The stop's moment is the host clock's when
// stop() is called; the track's anchor says where that lies in the track. The listener's
// recordings are cut a fragment before the stop, each at its own onset plus the time from
// the onset to the stop, and the track is judged against them (ToneHoles.hpp) as the whole
// tone is.
//
// A case asked for "while held" is judged only on a run in which the listener saw the hold;
// a run without one tries again. A run that cannot be judged (no hold, too little of the
// tone judged, the listener's monitor of the stream never heard up to the stop) is tried
// again, up to five runs, and when none could be judged the test fails: it skips only
// when the listener itself saw the server hold its monitor of the stream back for longer
// than the server keeps for the tap, in every run, which shows nothing of the tap.
//
// The other side hangs up: the application quits the same way, while the server holds its
// stream back, and the recording goes on. What it played before it quit is in the track,
// or is counted as dropped: what the room heard of the tone and the track lacks is no more
// than the tap said it dropped from the quit on (the capture's "systrack.dropped" messages
// logged after it: a loss elsewhere in the run excuses nothing at the end). (The room, not
// the listener's monitor of the stream, says what was played: PipeWire hands a monitor of
// a stream that ends what the player had queued and the output never played, seconds of
// it.)

#include "AppTrackPulseCheck.hpp"

namespace vorn::testing {

class AppTrackStopPulseTest : public AppTrackPulseTest {
 public:
  static constexpr double kHeldSeconds = 0.3;      // the listener's monitor of the stream without a buffer
  static constexpr double kFragmentSeconds = 0.043;  // how close to the stop the tone must reach

  // When the recording stops, or the application quits: only while the listener sees the
  // server hold the stream back, or whenever (a hold if one comes within 15 s).
  enum class Moment { whileHeld, whenever };
  void checkTheTrackReachesTheStop(Moment moment = Moment::whileHeld);
  void checkTheTrackKeepsWhatTheApplicationPlayedBeforeItQuit(Moment moment = Moment::whileHeld);

 private:
  // A busy PipeWire holds the stream back in about five runs of six, and the runs without
  // one come in streaks: three in a row were seen in one suite run of thirty.
  static constexpr int kAttempts = 5;
  void checkTheEnd(bool quitting, Moment moment);
  struct StopRun {
    ToneHoles found;
    bool held = false;          // stopped while the listener saw the stream held back
    double heldAtStop = 0;      // how long the listener's monitor of the stream had gone without a buffer
    double missingAtEnd = 0;    // seconds between the tone's end in the track and the stop
    double stopSeconds = 0;     // how long stop() took
    std::int64_t dropped = 0;
    std::int64_t droppedAtTheEnd = 0;  // what the tap said it dropped from the quit on
    std::vector<std::string> overruns;
    bool heardToTheStop = false;  // the listener's monitor of the stream heard up to the stop
    bool streamHeardNothing = false;  // nor any of the tone before the application quit
    double longestHold = 0;
    // When the application quits first: the tone's length from its onset, in frames, in the
    // room, in the listener's monitor of the stream and in the track.
    std::int64_t roomTone = 0, streamTone = 0, trackTone = 0;
  };
  // Stops the recording, or with `quitting` ends the application and stops 3 s later.
  void recordStop(int attempt, StopRun& run, bool quitting);
  // Waits, once the room has heard 2 s of the tone, until the server holds the listener's
  // monitor of the stream back (true) or 15 s have passed.
  static bool waitForAHold(Listener& listener);
};

inline bool AppTrackStopPulseTest::waitForAHold(Listener& listener) {
  const auto waitingUntil = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < waitingUntil) {
    if (listener.streamSilentFor() >= kHeldSeconds) return true;
    std::this_thread::yield();
  }
  return false;
}

inline void AppTrackStopPulseTest::recordStop(int attempt, StopRun& run, bool quitting) {
  const std::string& server = GetParam().server;
  std::optional<FifoPlayer> app;
  app.emplace(temp / ("s" + std::to_string(attempt) + ".fifo"), GetParam().latencyMs, kApp);
  std::optional<std::uint32_t> stream;
  ASSERT_NO_FATAL_FAILURE(awaitStream(*app, stream));

  Listener listener(*stream);
  LogCapture logs;
  auto capture = std::make_unique<RealCaptureEngine>(false);
  Gathered<LiveAudioChunk> live(capture->liveAudio());
  startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, server);
  ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
  ASSERT_TRUE(live.waitUntil([](const auto& c) {
    return seconds(c, LiveTrack::microphone) >= 1 && seconds(c, LiveTrack::system) >= 1;
  })) << "both tracks record";
  listener.watchHoldsFromNow();
  app->startTone(60);  // plays on past the stop
  ASSERT_TRUE(listener.waitUntilHeard(2)) << "the tone was never heard";
  run.held = waitForAHold(listener);
  run.heldAtStop = listener.streamSilentFor();
  const std::size_t loggedBeforeTheEnd = logs.messages("capture").size();
  if (quitting) {
    app.reset();
    // The tap learns that the stream has gone and takes what it still owed meanwhile.
    const double recorded = seconds(live.values(), LiveTrack::microphone);
    ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= recorded + 3; }));
  }
  const std::uint64_t stopAt = HostClock::current().now();
  const auto stopping = std::chrono::steady_clock::now();
  const auto audio = capture->stop();
  run.stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
  ASSERT_TRUE(audio);
  readLosses(logs, run.dropped, run.overruns);
  run.droppedAtTheEnd = droppedFramesLogged(logs, loggedBeforeTheEnd);

  const double ticks = appTrack::ticksPerSecond();
  // The server may still hold the listener's monitor of the stream back: it is given as
  // long as the tap waits to hear the tone begin.
  if (!quitting) {
    listener.waitUntilTheStreamIsHeard(1.0 / kRate, std::chrono::seconds(static_cast<int>(kTapWaitsSeconds)));
  }
  const auto heardAt = listener.heardAt();
  const auto streamAt = listener.streamPlacedAt();
  ASSERT_TRUE(heardAt) << "the room heard no tone";
  if (!streamAt) {
    run.streamHeardNothing = quitting;
    listener.watchHoldsUntilNow();
    run.longestHold = listener.longestHold();
    return;
  }
  const auto framesTo = [&](double onset) {
    const double frames = (static_cast<double>(stopAt) - onset) / ticks * kRate - kFragmentSeconds * kRate;
    return static_cast<std::size_t>(std::max(0.0, frames));
  };
  const std::size_t streamFrames = framesTo(*streamAt);
  // The application that quit is heard no further: its monitor ends where it ends.
  run.heardToTheStop = quitting || listener.waitUntilTheStreamIsHeard(
                                       static_cast<double>(streamFrames) / kRate + 0.1,
                                       std::chrono::seconds(static_cast<int>(kTapWaitsSeconds)));
  listener.watchHoldsUntilNow();
  run.longestHold = listener.longestHold();
  if (!run.heardToTheStop || run.longestHold > kTapKeepsSeconds) return;

  const auto anchors = anchorTimes(*audio);
  ASSERT_TRUE(anchors.count("sys"));
  const auto sys = decodeTrack(*audio, "sys");
  const auto sysOnset = onsetIndex(sys);
  // An application that quits while the server holds all it played may leave its track
  // silent: that is judged, as any loss at the end, by what the tap counted from the quit on.
  ASSERT_TRUE(sysOnset || quitting) << "no tone in the application's track";
  auto room = listener.heard();
  auto ofTheStream = listener.heardOfTheStream();
  if (quitting) {
    run.roomTone = static_cast<std::int64_t>(toneEnd(room));
    run.streamTone = static_cast<std::int64_t>(toneEnd(ofTheStream));
    run.trackTone = sysOnset ? static_cast<std::int64_t>(toneEnd(sys)) - static_cast<std::int64_t>(*sysOnset) : 0;
    // Judged up to a fragment before the tone's end in the room: where an application's
    // last buffer ends is the server's, and the length is held to below.
    const auto judgedTo = static_cast<std::size_t>(std::max<std::int64_t>(
        0, run.roomTone - static_cast<std::int64_t>(kFragmentSeconds * kRate)));
    room.resize(judgedTo);
    ofTheStream.resize(std::min(toneEnd(ofTheStream), judgedTo));
  } else {
    room.resize(std::min(room.size(), framesTo(*heardAt)));
    ofTheStream.resize(std::min(ofTheStream.size(), streamFrames));
    const double stopInTrack = (static_cast<double>(stopAt) - static_cast<double>(anchors.at("sys").front())) / ticks;
    run.missingAtEnd = std::max(0.0, stopInTrack - static_cast<double>(toneEnd(sys)) / kRate);
  }
  run.found = findToneHoles(sys, sysOnset.value_or(0), {&room, 0}, {&ofTheStream, 0}, ofTheStream.size(), kTonePeak);
  // A quit may end the stream's monitor while the server still holds what it played: that
  // last stretch is lost with the monitor and counted. A hole that reaches the end of what
  // is judged is that loss, held to the frames dropped from the quit on below; any earlier
  // hole still fails the run.
  if (quitting && !sysOnset) {
    run.found.holes.clear();  // all of it is that loss
  } else if (quitting && !run.found.holes.empty() && run.found.holes.back().end + kToneBlockFrames >= room.size()) {
    run.found.holes.pop_back();
  }

  const std::string load = busy_ ? ", " + std::to_string(busy_->count()) + " busy loops" : "";
  if (quitting) {
    std::printf(
        "%s, %d ms buffer%s: the application quit %s; the tone lasts %.3f s in the room, %.3f s in the listener's "
        "monitor of the stream, %.3f s in the track; holes %s (%zu judged of %zu blocks); the tap dropped %lld "
        "frames, %lld of them from the quit on; %zu ring overruns logged; held back %.2f s at most\n",
        server.c_str(), GetParam().latencyMs, load.c_str(), run.held ? "while the server held its stream" : "at random",
        static_cast<double>(run.roomTone) / kRate, static_cast<double>(run.streamTone) / kRate,
        static_cast<double>(run.trackTone) / kRate, describe(run.found.holes).c_str(), run.found.judged,
        run.found.toneBlocks, static_cast<long long>(run.dropped), static_cast<long long>(run.droppedAtTheEnd),
        run.overruns.size(), run.longestHold);
    return;
  }
  std::printf(
      "%s, %d ms buffer%s: stopped %s (the listener's monitor of the stream %.2f s without a buffer); the stop "
      "took %.3f s; the tone ends %.3f s before the stop; holes %s (%zu judged of %zu blocks); the track %lld "
      "frames short of the listener's monitor; the tap dropped %lld frames; %zu ring overruns logged; held back "
      "%.2f s at most\n",
      server.c_str(), GetParam().latencyMs, load.c_str(), run.held ? "while the server held the stream" : "at random",
      run.heldAtStop, run.stopSeconds, run.missingAtEnd, describe(run.found.holes).c_str(), run.found.judged,
      run.found.toneBlocks, static_cast<long long>(run.found.shortBy), static_cast<long long>(run.dropped),
      run.overruns.size(), run.longestHold);
}

inline void AppTrackStopPulseTest::checkTheTrackKeepsWhatTheApplicationPlayedBeforeItQuit(Moment moment) {
  checkTheEnd(true, moment);
}

inline void AppTrackStopPulseTest::checkTheTrackReachesTheStop(Moment moment) { checkTheEnd(false, moment); }

inline void AppTrackStopPulseTest::checkTheEnd(bool quitting, Moment moment) {
  const Others others = playOthers(90);
  std::string notJudged;      // why each run was not judged
  bool everyRunHeld = true;  // every run was held back longer than the server keeps, by the listener's account
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    StopRun run;
    ASSERT_NO_FATAL_FAILURE(recordStop(attempt, run, quitting));
    char why[160];
    if (run.streamHeardNothing) {
      everyRunHeld = false;
      std::snprintf(why, sizeof why, "the listener's monitor of the stream heard none of the tone before it quit");
    } else if (!run.heardToTheStop || run.longestHold > kTapKeepsSeconds) {
      std::snprintf(why, sizeof why, "the listener's monitor of the stream was held back %.2f s%s", run.longestHold,
                    run.heardToTheStop ? "" : " and never heard up to the stop");
    } else if (moment == Moment::whileHeld && !run.held) {
      everyRunHeld = false;
      std::snprintf(why, sizeof why, "the listener saw no hold within 15 s");
    } else if (!run.found.judgedEnough()) {
      everyRunHeld = false;
      std::snprintf(why, sizeof why, "the listener heard too little of the tone to judge %zu of its %zu blocks",
                    run.found.toneBlocks - run.found.judged, run.found.toneBlocks);
    } else {
      EXPECT_EQ(describe(run.found.holes), "none") << "stretches of the tone the listener heard and the track lacks";
      EXPECT_EQ(run.overruns, std::vector<std::string>{}) << "the capture's rings overran";
      if (quitting) {
        const auto tolerance = static_cast<std::int64_t>(kFragmentSeconds * kRate);
        EXPECT_LE(run.roomTone - run.trackTone, tolerance + run.droppedAtTheEnd)
            << "what the room heard before the application quit and the track lacks is more than the tap said it "
               "dropped from the quit on ("
            << run.dropped << " frames in the whole run)";
        return;
      }
      EXPECT_LE(run.found.shortBy, kShortByTolerance) << "frames of the tone before the stop the track lacks";
      EXPECT_LT(run.missingAtEnd, kFragmentSeconds) << "the track's tone ends before the stop";
      EXPECT_EQ(run.dropped, 0) << "frames the tap dropped";
      EXPECT_LT(run.stopSeconds, kTapKeepsSeconds + 1) << "the stop waits no longer than the server keeps";
      return;
    }
    std::printf("%s: again\n", why);
    notJudged += std::string(notJudged.empty() ? "" : "; ") + "run " + std::to_string(attempt) + ": " + why;
  }
  if (everyRunHeld) {
    GTEST_SKIP() << GetParam().server << " held the listener's monitor of the stream back for longer than it keeps "
                 << "for the tap in every run";
  }
  ADD_FAILURE() << "no run of " << kAttempts << " could be judged: " << notJudged;
}

}  // namespace vorn::testing
