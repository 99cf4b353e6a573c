#pragma once
// The moments a person acts during a call, tried end to end as the application's track is
// (AppTrackPulseCheck.hpp): the microphone and one application recorded by the real
// capture engine on a private server while another application plays a tone of its own
// and a voice (440 Hz) plays into the microphone, judged against a listener with a
// connection of its own (the output's monitor, the room, and its own monitor of the
// application's stream). Every figure is printed on a line of its own ("edge: ..."), for
// app-track-campaign to gather.
//
// - Pause and resume: the recording pauses 3 s into the tone and resumes 2 s later; at the
//   pause the application's 1-kHz player quits and a 2-kHz player of the same application
//   plays instead. The track holds none of the 2-kHz tone played while paused, and no less
//   of the 1-kHz tone than the room heard before the pause was pressed, each to within a
//   fragment (43 ms). The 2-kHz player plays on for a second after the resume, and
//   where its tone ends in the track, placed on the host clock by the track's anchor and
//   the paused span, is where the room heard it end (within 50 ms): what follows the
//   pause keeps its place against the microphone's track.
// - An application that first plays while the recording is paused: the recording starts
//   before the application plays and pauses 2 s in; a second later the application's
//   player starts, so the engine's retry arms its track while paused, and the recording
//   resumes once the journal holds that track's first anchor, and 3 s after the pause at
//   the least. Then the microphone hears a 2-kHz marker and the application plays a
//   1-kHz tone. In the listening file made after the stop, the tone lies as far after the
//   marker as the listener heard it (the monitors of the microphone's sink and of the
//   output), within 50 ms: a track whose first sample lies in a pause begins at the resume.
// - Back to back: through the recording store, as a host records two meetings in a row, a
//   second recording of the same source starts as soon as the first's stop() returns; its
//   published levels change as often as the first's did (a pass every 200 ms), from the
//   moment its engine runs until 5 s later.
// - An application that quits and comes back 2 s later: the application's track holds no
//   other source: no 440 Hz of the microphone's voice and no 3 kHz of the other
//   application, in any 0.1-s window, 60 dB below the tone or more.
// - An output switch, as a desktop makes one when headphones are plugged in: a new output
//   appears (a null sink loaded then), becomes the default and every stream on the first
//   moves to it. The track holds as much of the tone as the rooms heard (the first output's
//   monitor up to the move, the new one's after it) to within a fragment, and what it
//   lacks beyond a quantum (21 ms, where a busy PipeWire hands the tap's copy of the stream
//   a dropout of its own) the tap said it dropped from the switch on.
//
// A run the listener cannot judge (its own monitor of the stream held back longer than the
// server keeps for the tap, or the room heard too little of the tone) is tried again, up
// to three runs; then the test fails, unless every run was held back so.

#include <sstream>

#include "AppTrackPulseCheck.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "AudioFixtures.hpp"
#include "Database/AppDatabase.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/Fake/FakeNotificationCenter.hpp"
#include "Platform/NotificationCenter.hpp"
#include "Stores/MeetingStore.hpp"
#include "Stores/RecordingStore.hpp"

namespace vorn::testing {

class AppTrackEdgesPulseTest : public AppTrackPulseTest {
 public:
  static constexpr double kFragmentSeconds = 0.043;
  static constexpr double kQuantumSeconds = 1024.0 / 48000;
  static constexpr double kPauseAfterSeconds = 3, kPausedSeconds = 2, kPlaysOnSeconds = 1;
  static constexpr double kQuitsAfterSilenceSeconds = 3;
  static constexpr double kArmedPauseAfterSeconds = 2, kArmedAfterSeconds = 1, kArmedPausedSeconds = 3;
  static constexpr double kMarkerSeconds = 0.5, kArmedToneSeconds = 1;
  static constexpr double kQuitAfterSeconds = 5, kGoneSeconds = 2;
  static constexpr double kSwitchAfterSeconds = 4, kMoveAfterSeconds = 0.5;
  static constexpr double kLevelSeconds = 5;
  static constexpr const char* kHeadphones = "headphones";

  void checkAPauseKeepsTheCallAsItWas();
  void checkAnApplicationArmedWhilePausedPlaysWhereItPlayed();
  void checkARecordingStartedWhileTheLastStopsHasItsLevels();
  void checkAnApplicationThatQuitsLeavesNoOtherSourceInItsTrack();
  void checkAnOutputSwitchKeepsTheCall();

 private:
  // A call being recorded: the application's player, the listener, the capture's log and
  // the engine, recording the microphone and the application.
  struct Call {
    // The application's other streams, silent, as a browser's idle tabs: first made, last
    // to go, so none ends while the call records.
    std::vector<std::unique_ptr<ChildProcess>> silent;
    std::optional<FifoPlayer> app;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<LogCapture> logs;
    std::unique_ptr<RealCaptureEngine> capture;
    std::unique_ptr<Gathered<LiveAudioChunk>> live;
  };
  // Starts the call: the engine records, the application plays its tone for
  // `toneSeconds`, and the room has heard `heardSeconds` of it.
  void beginCall(const std::string& name, Call& call, double toneSeconds, double heardSeconds);
  // What a call's recording left: its audio folder, and what the capture's log says the
  // tap dropped and the rings overran.
  struct Ended {
    std::filesystem::path audio;
    std::int64_t dropped = 0;
    std::vector<std::string> overruns;
    double stopMs = 0;  // how long stop() held its caller
  };
  // Records until the application's track has `seconds` more, and stops.
  static void endCall(Call& call, double seconds, Ended& ended);

  // What one run showed: `figures` for the campaign, `unjudged` when the listener cannot
  // judge it (why), `held` when that is because the server held its own monitor of the
  // stream back longer than it keeps for the tap.
  struct Verdict {
    std::string figures;
    std::string unjudged;
    bool held = false;
  };
  // Up to three runs of `record`, each judging itself when it can.
  void tryRuns(const char* scenario, void (AppTrackEdgesPulseTest::*record)(int, Verdict&));
  void printFigures(const char* scenario, const std::string& figures) const;
  // Whether the listener saw the server hold its monitor of the stream back longer than it
  // keeps for the tap; the verdict says so.
  static bool heldTooLong(Listener& listener, Verdict& verdict);

  void recordPause(int attempt, Verdict& verdict);
  void recordArmedWhilePaused(int attempt, Verdict& verdict);
  void recordQuit(int attempt, Verdict& verdict);
  void recordSwitch(int attempt, Verdict& verdict);
};

namespace appTrack {

// The strongest amplitude of any of `frequencies` in `samples`, over 0.1-s windows every
// 0.05 s, where it stands out as a tone: 12 dB over the mean of its surroundings (40 and
// 60 Hz to either side), so that the broad spread of a tone that starts or stops is not
// taken for it. 0 when none does; `at` is then left alone.
inline double strongestStrayTone(const std::vector<std::int16_t>& samples, const std::vector<double>& frequencies,
                                 double& at) {
  constexpr std::size_t kWindow = 4800, kHop = 2400;
  double strongest = 0;
  for (std::size_t first = 0; first + kWindow <= samples.size(); first += kHop) {
    for (const double frequency : frequencies) {
      const double level = toneAmplitude(samples, 48000, frequency, first, kWindow);
      double around = 0;
      for (const double offset : {-60.0, -40.0, 40.0, 60.0}) {
        around += toneAmplitude(samples, 48000, frequency + offset, first, kWindow) / 4;
      }
      if (level >= 4 * around && level > strongest) {
        strongest = level;
        at = static_cast<double>(first) / 48000;
      }
    }
  }
  return strongest;
}

// The sink inputs the server plays into sink `sink`, by `pactl list short`.
inline std::vector<std::string> streamsOn(const std::string& sink) {
  const auto sinks = pactlOutput({"list", "short", "sinks"});
  const auto inputs = pactlOutput({"list", "short", "sink-inputs"});
  if (!sinks || !inputs) return {};
  std::string index;
  std::istringstream sinkLines(*sinks);
  for (std::string line; std::getline(sinkLines, line);) {
    std::istringstream words(line);
    std::string id, name;
    words >> id >> name;
    if (name == sink) index = id;
  }
  std::vector<std::string> found;
  std::istringstream inputLines(*inputs);
  for (std::string line; std::getline(inputLines, line);) {
    std::istringstream words(line);
    std::string id, on;
    words >> id >> on;
    if (!index.empty() && on == index) found.push_back(id);
  }
  return found;
}

// The microphone's room (the monitor of the sink the microphone records) and the output's,
// heard on a connection of the test's own, each placed on the host clock by its own count;
// and how long the microphone's room has been heard in all, the clock the test waits by.
class TwoRooms {
 public:
  enum Room { microphone, output };

  TwoRooms() {
    for (const Room room : {microphone, output}) {
      pulse::Stream::Options options;
      options.name = "listener";
      options.device = std::string(room == microphone ? "quiet" : "speakers") + ".monitor";
      options.sampleRate = 48000;
      options.channels = 1;
      options.fragmentFrames = 1024;
      streams_[room] = pulse::Stream::record(
          connection_, options,
          [this, room](const float* samples, std::size_t frames, const pulse::Stream::ReadTiming& timing) {
            std::lock_guard lock(mutex_);
            heard_[room].note(samples, frames, 1, timing);
            frames_ += room == microphone ? frames : 0;
            more_.notify_all();
          });
    }
  }
  ~TwoRooms() {
    for (auto& stream : streams_) stream.reset();
  }

  double seconds() {
    std::lock_guard lock(mutex_);
    return static_cast<double>(frames_) / 48000;
  }
  // Waits until the microphone's room has been heard for `more` seconds beyond now; the
  // guard only keeps a broken test from hanging.
  bool waitFor(double more) {
    std::unique_lock lock(mutex_);
    const double until = static_cast<double>(frames_) + more * 48000;
    return more_.wait_for(lock, 30s, [&] { return static_cast<double>(frames_) >= until; });
  }
  // Waits until `room` has heard `seconds` from its tone's onset on.
  bool waitUntilHeard(Room room, double seconds) {
    std::unique_lock lock(mutex_);
    return more_.wait_for(
        lock, 30s, [&] { return static_cast<double>(heard_[room].fromOnset().size()) >= seconds * 48000; });
  }
  // The host time at which `room` heard its tone begin.
  std::optional<double> onset(Room room) {
    std::lock_guard lock(mutex_);
    return heard_[room].onset();
  }

 private:
  pulse::Connection connection_{"vorn-test-listener"};
  std::mutex mutex_;
  std::condition_variable more_;
  HeardStream heard_[2];
  std::size_t frames_ = 0;
  std::unique_ptr<pulse::Stream> streams_[2];
};

// Where a tone of `kiloHertz` begins in `samples`: the first 5-ms block at half its
// loudest block's level or more.
inline std::optional<std::size_t> toneOnsetBlock(const std::vector<std::int16_t>& samples, int kiloHertz) {
  const std::vector<double> levels = toneBlockLevels(samples, 0, samples.size() / kToneBlockFrames, kiloHertz);
  const auto loudest = std::max_element(levels.begin(), levels.end());
  if (loudest == levels.end() || *loudest <= 0) return std::nullopt;
  for (std::size_t b = 0; b < levels.size(); ++b) {
    if (levels[b] >= *loudest / 2) return b;
  }
  return std::nullopt;
}

// A transcription that fails at once: the back-to-back check wants only the recordings.
class NoTranscription final : public InferenceEngine {
 public:
  using InferenceEngine::transcribe;
  Transcript transcribe(const std::filesystem::path&, TranscriptionLanguage, const std::vector<Voiceprint>&,
                        const std::string&, const Progress&) override {
    throw std::runtime_error("no transcription in this test");
  }
};

// Runs the main executor on the calling thread until `done()` holds; false after `guard`,
// which only keeps a broken test from hanging.
template <class Done>
bool pumpUntil(Done done, std::chrono::seconds guard = 60s) {
  auto& main = SerialExecutor::main();
  const auto giveUp = std::chrono::steady_clock::now() + guard;
  for (;;) {
    main.drain();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::stop_source slice;
    main.postAfter(20ms, [&slice] { slice.request_stop(); });
    main.run(slice.get_token());
  }
}

}  // namespace appTrack

inline void AppTrackEdgesPulseTest::beginCall(const std::string& name, Call& call, double toneSeconds,
                                              double heardSeconds) {
  call.app.emplace(temp / (name + ".fifo"), GetParam().latencyMs, kApp);
  std::optional<std::uint32_t> stream;
  ASSERT_NO_FATAL_FAILURE(awaitStream(*call.app, stream));
  ASSERT_NO_FATAL_FAILURE(playSilentStreams(GetParam().streams - 1, call.silent));
  call.listener = std::make_unique<Listener>(*stream);
  call.logs = std::make_unique<LogCapture>();
  call.capture = std::make_unique<RealCaptureEngine>(false);
  call.live = std::make_unique<Gathered<LiveAudioChunk>>(call.capture->liveAudio());
  startCapture(*call.capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, GetParam().server);
  ASSERT_TRUE(call.capture->sessionInfo()->systemTrackActive);
  ASSERT_TRUE(call.live->waitUntil([](const auto& c) {
    return seconds(c, LiveTrack::microphone) >= 1 && seconds(c, LiveTrack::system) >= 1;
  })) << "both tracks record";
  call.listener->watchHoldsFromNow();
  call.app->startTone(toneSeconds);
  ASSERT_TRUE(call.listener->waitUntilHeard(heardSeconds)) << "the tone was never heard";
  call.listener->watchHoldsUntilNow();
}

inline bool AppTrackEdgesPulseTest::heldTooLong(Listener& listener, Verdict& verdict) {
  const double held = listener.longestHold();
  if (held <= kTapKeepsSeconds) return false;
  verdict.held = true;
  verdict.unjudged = "the listener's monitor of the stream was held back " + std::to_string(held) + " s";
  return true;
}

inline void AppTrackEdgesPulseTest::endCall(Call& call, double more, Ended& ended) {
  const double recorded = seconds(call.live->values(), LiveTrack::system);
  ASSERT_TRUE(call.live->waitUntil([&](const auto& c) { return seconds(c, LiveTrack::system) >= recorded + more; },
                                   std::chrono::seconds(static_cast<int>(kTapWaitsSeconds) + 30)))
      << "the application's track stopped recording";
  const auto stopAsked = std::chrono::steady_clock::now();
  const auto audio = call.capture->stop();
  ended.stopMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopAsked).count();
  ASSERT_TRUE(audio);
  ended.audio = *audio;
  readLosses(*call.logs, ended.dropped, ended.overruns);
}

inline void AppTrackEdgesPulseTest::printFigures(const char* scenario, const std::string& figures) const {
  std::printf("edge: %s %s %ubusy %s\n", scenario, GetParam().server.c_str(), busy_ ? busy_->count() : 0u,
              figures.c_str());
}

inline void AppTrackEdgesPulseTest::tryRuns(const char* scenario,
                                            void (AppTrackEdgesPulseTest::*record)(int, Verdict&)) {
  std::string notJudged;
  bool everyRunHeld = true;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Verdict verdict;
    ASSERT_NO_FATAL_FAILURE((this->*record)(attempt, verdict));
    if (verdict.unjudged.empty()) {
      printFigures(scenario, verdict.figures);
      return;
    }
    std::printf("%s: again\n", verdict.unjudged.c_str());
    everyRunHeld = everyRunHeld && verdict.held;
    notJudged += std::string(notJudged.empty() ? "" : "; ") + "run " + std::to_string(attempt) + ": " +
                 verdict.unjudged;
  }
  if (everyRunHeld) {
    GTEST_SKIP() << GetParam().server << " held the listener's monitor of the stream back for longer than it keeps "
                 << "for the tap in every run";
  }
  ADD_FAILURE() << "no run of 3 could be judged: " << notJudged;
}

// ---------------------------------------------------------------------------------------
// Pause and resume.

inline void AppTrackEdgesPulseTest::recordPause(int attempt, Verdict& verdict) {
  const std::string n = std::to_string(attempt);
  Call call;
  ASSERT_NO_FATAL_FAILURE(beginCall("p" + n, call, 60, kPauseAfterSeconds));
  Listener& listener = *call.listener;
  const std::size_t loggedBeforeThePause = call.logs->messages("capture").size();
  const std::uint64_t pauseAt = HostClock::current().now();
  const auto pauseAsked = std::chrono::steady_clock::now();
  call.capture->pause();
  const double pauseMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pauseAsked).count();
  call.app.reset();  // the application's 1-kHz player quits, and another plays 2 kHz
  std::optional<FifoPlayer> whilePaused;
  whilePaused.emplace(temp / ("q" + n + ".fifo"), GetParam().latencyMs, kApp, 2000);
  whilePaused->startTone(60);
  const double heardAtPause = static_cast<double>(listener.heard().size()) / kRate;
  ASSERT_TRUE(listener.waitUntilHeard(heardAtPause + kPausedSeconds)) << "the room stopped";
  const std::uint64_t resumeAt = HostClock::current().now();
  const auto resumeAsked = std::chrono::steady_clock::now();
  call.capture->resume();
  const double resumeMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - resumeAsked).count();
  const double heardAtResume = static_cast<double>(listener.heard().size()) / kRate;
  ASSERT_TRUE(listener.waitUntilHeard(heardAtResume + kPlaysOnSeconds)) << "the room stopped";
  // The tone ends while its player still plays, and the player quits only seconds later: a
  // busy server may end a stream's monitor with what it still holds of it (1.5 s seen),
  // and the track would then lose the tone's end it is placed by.
  whilePaused->startTone(0);
  const double heardAtToneEnd = static_cast<double>(listener.heard().size()) / kRate;
  ASSERT_TRUE(listener.waitUntilHeard(heardAtToneEnd + kQuitsAfterSilenceSeconds)) << "the room stopped";
  whilePaused.reset();
  Ended ended;
  ASSERT_NO_FATAL_FAILURE(endCall(call, 3, ended));
  const std::filesystem::path& audio = ended.audio;
  // The 1-kHz player quits at the pause: a server may end its monitor while it still holds
  // what it played, which is then counted as dropped from the pause on, never more.
  const double countedFromThePause =
      static_cast<double>(droppedFramesLogged(*call.logs, loggedBeforeThePause)) / kRate;
  if (heldTooLong(listener, verdict)) return;
  const double held = listener.longestHold();
  const double ticks = appTrack::ticksPerSecond();
  const auto heardAt = listener.heardAt();
  ASSERT_TRUE(heardAt) << "the listener heard no tone";
  const auto room = listener.heard();
  const auto sys = decodeTrack(audio, "sys");

  // What the room heard of the tone up to the press; the track owes that, and nothing of
  // what played after it.
  const double toPause = (static_cast<double>(pauseAt) - *heardAt) / ticks;
  const double roomBefore = secondsOfTone(room, 0, static_cast<std::size_t>(toPause * kRate), kTonePeak / 2);
  if (roomBefore < 0.9 * toPause) {
    verdict.unjudged = "the room heard only " + std::to_string(roomBefore) + " s of the " + std::to_string(toPause) +
                       " s before the pause";
    return;
  }
  const auto sysOnset = onsetIndex(sys);
  ASSERT_TRUE(sysOnset) << "no tone in the application's track";
  const double kept = secondsOfTone(sys, *sysOnset, sys.size(), kTonePeak / 2);
  const double missing = std::max(0.0, roomBefore - kept);
  // The 2 kHz in the track less what the room heard of it after the resume; and where
  // its end lies against where the room heard it end.
  const auto fromRoomOnset = [&](std::uint64_t at) {
    return static_cast<std::size_t>(std::max(0.0, (static_cast<double>(at) - *heardAt) / ticks * kRate));
  };
  const double afterResume = secondsOfTone(room, fromRoomOnset(resumeAt), room.size(), kTonePeak / 2, 2);
  const double whilePausedInTrack =
      std::max(0.0, secondsOfTone(sys, 0, sys.size(), kTonePeak / 2, 2) - afterResume);
  const auto lastBlockOf = [](const std::vector<std::int16_t>& samples) -> std::optional<std::size_t> {
    const std::vector<double> levels = toneBlockLevels(samples, 0, samples.size() / kToneBlockFrames, 2);
    for (std::size_t b = levels.size(); b > 0; --b) {
      if (levels[b - 1] >= kTonePeak / 2) return b;
    }
    return std::nullopt;
  };
  const auto endInTrack = lastBlockOf(sys);
  const auto endInRoom = lastBlockOf(room);
  ASSERT_TRUE(endInRoom) << "the room never heard the 2-kHz player";
  ASSERT_TRUE(endInTrack) << "the 2-kHz player is not in the track after the resume";
  const auto anchors = anchorTimes(audio);
  ASSERT_TRUE(anchors.count("sys"));
  const double blockTicks = kToneBlockFrames / kRate * ticks;
  const double placed = static_cast<double>(anchors.at("sys").front()) + static_cast<double>(*endInTrack) * blockTicks +
                        static_cast<double>(resumeAt - pauseAt);
  const double heardEnd = *heardAt + static_cast<double>(*endInRoom) * blockTicks;
  const double apartMs = (placed - heardEnd) / ticks * 1000;

  char figures[256];
  std::snprintf(figures, sizeof figures,
                "whilePaused=%.3f missingBefore=%.3f apartMs=%.1f roomBefore=%.3f kept=%.3f afterResume=%.3f "
                "dropped=%lld countedFromThePause=%.3f held=%.2f pauseMs=%.2f resumeMs=%.2f stopMs=%.1f",
                whilePausedInTrack, missing, apartMs, roomBefore, kept, afterResume,
                static_cast<long long>(ended.dropped), countedFromThePause, held, pauseMs, resumeMs, ended.stopMs);
  verdict.figures = figures;
  EXPECT_LE(whilePausedInTrack, kFragmentSeconds) << "seconds of what played while paused are in the track";
  EXPECT_LE(missing, kFragmentSeconds + countedFromThePause)
      << "seconds of the call before the pause are missing from the track, beyond what the tap counted as dropped "
         "from the pause on";
  EXPECT_LT(std::abs(apartMs), kPlacementMs) << "what played after the resume lies " << apartMs
                                             << " ms from where the room heard it";
  EXPECT_EQ(ended.overruns, std::vector<std::string>{}) << "the capture's rings overran";
}

inline void AppTrackEdgesPulseTest::checkAPauseKeepsTheCallAsItWas() {
  const Others others = playOthers(90);
  tryRuns("pause", &AppTrackEdgesPulseTest::recordPause);
}

// ---------------------------------------------------------------------------------------
// An application armed while the recording is paused.

inline void AppTrackEdgesPulseTest::recordArmedWhilePaused(int attempt, Verdict& verdict) {
  const std::string n = std::to_string(attempt);
  writeTone(temp / "marker.raw", 2000, kTonePeak, kMarkerSeconds);
  appTrack::TwoRooms rooms;
  auto capture = std::make_unique<RealCaptureEngine>(false);
  Gathered<LiveAudioChunk> live(capture->liveAudio());
  startCapture(*capture, CaptureSourceKind::microphoneAndApp{kApp, "A"}, GetParam().server);
  ASSERT_FALSE(capture->sessionInfo()->systemTrackActive) << "the application played before the recording";
  const std::filesystem::path audio = *capture->audioFolder();
  ASSERT_TRUE(live.waitUntil(
      [](const auto& c) { return seconds(c, LiveTrack::microphone) >= kArmedPauseAfterSeconds; }));
  capture->pause();
  const std::uint64_t pausedBy = HostClock::current().now();
  const double heardAtPause = rooms.seconds();
  ASSERT_TRUE(rooms.waitFor(kArmedAfterSeconds)) << "the microphone's room stopped";
  FifoPlayer app(temp / ("r" + n + ".fifo"), GetParam().latencyMs, kApp);
  const auto sysAnchored = [&] {
    return readFile(audio / "manifest.jsonl").find(R"("track":"sys")") != std::string::npos;
  };
  while (!sysAnchored() || rooms.seconds() < heardAtPause + kArmedPausedSeconds) {
    ASSERT_TRUE(rooms.waitFor(0.1)) << "the microphone's room stopped";
    ASSERT_LT(rooms.seconds(), heardAtPause + 30) << "the application's track was never armed while paused";
  }
  const std::uint64_t resumedFrom = HostClock::current().now();
  capture->resume();
  ASSERT_TRUE(rooms.waitFor(0.5)) << "the microphone's room stopped";
  const auto marker = playTone(temp / "marker.raw", "org.vorn.test.voice", "quiet");
  ASSERT_TRUE(rooms.waitUntilHeard(appTrack::TwoRooms::microphone, kMarkerSeconds + 0.5))
      << "the microphone's room never heard the marker";
  app.startTone(kArmedToneSeconds);
  ASSERT_TRUE(rooms.waitUntilHeard(appTrack::TwoRooms::output, kArmedToneSeconds + 0.5))
      << "the output never played the tone";
  // 2.5 s more of the application's track than when the tone ended hold all of it, as in
  // the check of a whole tone.
  const double recorded = seconds(live.values(), LiveTrack::system);
  ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::system) >= recorded + 2.5; },
                             std::chrono::seconds(static_cast<int>(kTapWaitsSeconds) + 30)))
      << "the application's track stopped recording";
  ASSERT_TRUE(capture->stop());

  const double ticks = appTrack::ticksPerSecond();
  const auto anchors = anchorTimes(audio);
  ASSERT_TRUE(anchors.count("sys"));
  const std::uint64_t sysAnchor = anchors.at("sys").front();
  EXPECT_GT(sysAnchor, pausedBy) << "the application's track began before the pause";
  EXPECT_LT(sysAnchor, resumedFrom) << "the application's track began after the resume";
  const auto markerAt = rooms.onset(appTrack::TwoRooms::microphone);
  const auto toneAt = rooms.onset(appTrack::TwoRooms::output);
  ASSERT_TRUE(markerAt && toneAt);

  const auto channels = decodeChannels(PlaybackMixdown::ensurePlaybackFile(audio));
  ASSERT_EQ(channels.size(), 2u);
  std::vector<std::int16_t> mix(channels[0].size());
  for (std::size_t i = 0; i < mix.size(); ++i) {
    const float mono = std::clamp((channels[0][i] + channels[1][i]) / 2, -1.0f, 1.0f);
    mix[i] = static_cast<std::int16_t>(std::lround(mono * 32767));
  }
  const auto markerInMix = appTrack::toneOnsetBlock(mix, 2);
  const auto toneInMix = appTrack::toneOnsetBlock(mix, 1);
  ASSERT_TRUE(markerInMix) << "no marker in the listening file";
  ASSERT_TRUE(toneInMix) << "no tone in the listening file";
  const double heardApart = (*toneAt - *markerAt) / ticks;
  const double mixedApart = (static_cast<double>(*toneInMix) - static_cast<double>(*markerInMix)) *
                            static_cast<double>(kToneBlockFrames) / kRate;
  const double apartMs = (mixedApart - heardApart) * 1000;

  char figures[192];
  std::snprintf(figures, sizeof figures, "apartMs=%.1f heardApart=%.3f anchorIntoPause=%.3f paused=%.3f", apartMs,
                heardApart, (static_cast<double>(sysAnchor) - static_cast<double>(pausedBy)) / ticks,
                static_cast<double>(resumedFrom - pausedBy) / ticks);
  verdict.figures = figures;
  // A placement in milliseconds is a bound on real time, which a program that a sanitizer
  // slows several fold cannot hold (the server runs at full speed): there the arming while
  // paused is tried, and the placement only printed.
  if (!kBuiltWithSanitizer) {
    EXPECT_LT(std::abs(apartMs), kPlacementMs) << "the application's tone lies " << apartMs
                                               << " ms from where it played against the microphone's marker";
  }
}

inline void AppTrackEdgesPulseTest::checkAnApplicationArmedWhilePausedPlaysWhereItPlayed() {
  tryRuns("armedWhilePaused", &AppTrackEdgesPulseTest::recordArmedWhilePaused);
}

// ---------------------------------------------------------------------------------------
// Back to back, through the recording store.

inline void AppTrackEdgesPulseTest::checkARecordingStartedWhileTheLastStopsHasItsLevels() {
  const Others others = playOthers(90);
  FifoPlayer app(temp / "b.fifo", GetParam().latencyMs, kApp);
  std::optional<std::uint32_t> stream;
  ASSERT_NO_FATAL_FAILURE(awaitStream(app, stream));
  app.startTone(90);
  FakeNotificationCenter notifications;
  ScopedNotificationCenter notificationScope(notifications);
  auto capture = std::make_shared<RealCaptureEngine>(false);
  auto meetings = MeetingStore::make(AppDatabase::inMemory(), VornPaths::sessionsRoot());
  auto store = RecordingStore::make(
      capture, std::make_shared<appTrack::NoTranscription>(),
      [] { return std::shared_ptr<LiveTranscriptionEngine>(); }, MicrophonePermissionGate::alwaysGranted(),
      [] { return std::vector<Voiceprint>{}; }, [] { return false; }, MeetingMuteSyncGate::disabled(),
      [] { return false; });
  int settled = 0;
  store->onTranscriptionSettled = [&settled] { ++settled; };
  bool counting = false;
  int changes = 0;
  const Subscription watch = store->levels.observe([&](const CaptureLevels&) { changes += counting ? 1 : 0; });
  const CaptureSourceKind source = CaptureSourceKind::microphoneAndApp{kApp, "A"};

  // Counts the level changes from when the engine runs a session other than `previous`
  // until the store has counted kLevelSeconds more: changes per second.
  const auto levelsPerSecond = [&](const std::optional<std::filesystem::path>& previous) -> std::optional<double> {
    std::optional<std::filesystem::path> folder;
    const bool running = appTrack::pumpUntil([&] {
      folder = capture->audioFolder();
      return store->startFailure.value() || (folder && folder != previous);
    });
    if (!running || store->startFailure.value()) return std::nullopt;
    const std::int64_t from = store->elapsedSeconds.value();
    changes = 0;
    counting = true;
    const bool counted = appTrack::pumpUntil(
        [&] { return store->elapsedSeconds.value() >= from + static_cast<std::int64_t>(kLevelSeconds); });
    counting = false;
    if (!counted) return std::nullopt;
    return changes / kLevelSeconds;
  };

  ASSERT_TRUE(store->start(source, std::nullopt, meetings));
  const auto first = levelsPerSecond(std::nullopt);
  ASSERT_TRUE(first) << "the first recording did not record: "
                     << (store->startFailure.value() ? store->startFailure.value()->message : "no session");
  const auto firstFolder = capture->audioFolder();
  store->stop(meetings);
  ASSERT_TRUE(store->start(source, std::nullopt, meetings));  // as soon as the stop returns
  const auto second = levelsPerSecond(firstFolder);
  const std::string failure = store->startFailure.value() ? store->startFailure.value()->message : "";
  store->stop(meetings);
  // The second stop ends, and the (failing) transcription after it.
  EXPECT_TRUE(appTrack::pumpUntil([&] { return settled >= 1 && !capture->audioFolder(); }, 120s))
      << "the second recording never stopped";
  ASSERT_TRUE(second) << "the second recording did not record: " << failure;

  char figures[128];
  std::snprintf(figures, sizeof figures, "secondPerSecond=%.1f firstPerSecond=%.1f", *second, *first);
  printFigures("backToBack", figures);
  EXPECT_GE(*second, *first / 2) << "the second recording's levels change " << *second << " times a second, the "
                                 << "first's " << *first;
}

// ---------------------------------------------------------------------------------------
// An application that quits and comes back.

inline void AppTrackEdgesPulseTest::recordQuit(int attempt, Verdict& verdict) {
  const std::string n = std::to_string(attempt);
  Call call;
  ASSERT_NO_FATAL_FAILURE(beginCall("u" + n, call, 60, kQuitAfterSeconds));
  Listener& listener = *call.listener;
  call.app.reset();
  const double heardAtQuit = static_cast<double>(listener.heard().size()) / kRate;
  ASSERT_TRUE(listener.waitUntilHeard(heardAtQuit + kGoneSeconds)) << "the room stopped";
  FifoPlayer back(temp / ("v" + n + ".fifo"), GetParam().latencyMs, kApp);
  back.startTone(60);
  Ended ended;
  ASSERT_NO_FATAL_FAILURE(endCall(call, 3, ended));
  const std::filesystem::path& audio = ended.audio;
  if (heldTooLong(listener, verdict)) return;
  const double held = listener.longestHold();
  const auto sys = decodeTrack(audio, "sys");
  const auto sysOnset = onsetIndex(sys);
  ASSERT_TRUE(sysOnset) << "no tone in the application's track";
  double at = 0;
  const double stray = appTrack::strongestStrayTone(sys, {440, 3000}, at);
  const double relative = stray > 0 ? decibels(stray / kTonePeak) : -std::numeric_limits<double>::infinity();
  char figures[160];
  std::snprintf(figures, sizeof figures, "otherSourceDb=%.1f at=%.2f onset=%.2f held=%.2f stopMs=%.1f", relative,
                at, static_cast<double>(*sysOnset) / kRate, held, ended.stopMs);
  verdict.figures = figures;
  EXPECT_LT(relative, -60) << "another source is in the application's track, " << at << " s into it";
}

inline void AppTrackEdgesPulseTest::checkAnApplicationThatQuitsLeavesNoOtherSourceInItsTrack() {
  const Others others = playOthers(90);
  tryRuns("quit", &AppTrackEdgesPulseTest::recordQuit);
}

// ---------------------------------------------------------------------------------------
// An output switch.

inline void AppTrackEdgesPulseTest::recordSwitch(int attempt, Verdict& verdict) {
  Call call;
  ASSERT_NO_FATAL_FAILURE(beginCall("w" + std::to_string(attempt), call, kToneSeconds, kSwitchAfterSeconds));
  Listener& listener = *call.listener;
  const std::size_t loggedBeforeTheSwitch = call.logs->messages("capture").size();
  // As a desktop does when headphones are plugged in. PipeWire's session manager takes a
  // moment to see the new output before it can be the default.
  const std::string output = kHeadphones + std::to_string(attempt);
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=" + output}));
  bool isDefault = false;
  for (int tries = 0; tries < 50 && !isDefault; ++tries) isDefault = pactl({"set-default-sink", output});
  ASSERT_TRUE(isDefault) << "the new output never became the default";
  listener.alsoHear(output);
  // The desktop's session manager moves the streams once it has seen the new default: a
  // few passes of the tap's later, by the room's clock.
  const double heardAtTheSwitch = static_cast<double>(listener.heard().size()) / kRate;
  ASSERT_TRUE(listener.waitUntilHeard(heardAtTheSwitch + kMoveAfterSeconds)) << "the room stopped";
  for (const std::string& input : appTrack::streamsOn("speakers")) {
    ASSERT_TRUE(pactl({"move-sink-input", input, output})) << "cannot move stream " << input;
  }
  ASSERT_TRUE(listener.waitUntilHeardInTheOtherRoom(kToneSeconds - kSwitchAfterSeconds + 1))
      << "the new output never heard the tone";
  Ended ended;
  ASSERT_NO_FATAL_FAILURE(endCall(call, 2.5, ended));
  const std::filesystem::path& audio = ended.audio;
  const std::int64_t droppedAfter = droppedFramesLogged(*call.logs, loggedBeforeTheSwitch);
  if (heldTooLong(listener, verdict)) return;
  const double held = listener.longestHold();
  // Both outputs' monitors on one timeline, each placed by its own onset: the room heard
  // the tone where either did (a server may move the listener's own stream on the first
  // output's monitor to the new default too).
  const auto heardAt = listener.heardAt();
  const auto heardThereAt = listener.heardInTheOtherRoomAt();
  ASSERT_TRUE(heardAt && heardThereAt) << "the listener did not hear the tone on both outputs";
  const auto before = listener.heard();
  const auto after = listener.heardInTheOtherRoom();
  const double blockSeconds = kToneBlockFrames / kRate;
  const std::vector<double> first = toneBlockLevels(before, 0, before.size() / kToneBlockFrames);
  const std::vector<double> then = toneBlockLevels(after, 0, after.size() / kToneBlockFrames);
  const auto offset = static_cast<std::ptrdiff_t>(
      std::lround((*heardThereAt - *heardAt) / appTrack::ticksPerSecond() / blockSeconds));
  std::size_t heardBlocks = 0;
  const std::size_t span = std::max(first.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(
                                                      0, offset + static_cast<std::ptrdiff_t>(then.size()))));
  for (std::size_t b = 0; b < span; ++b) {
    const std::ptrdiff_t there = static_cast<std::ptrdiff_t>(b) - offset;
    const bool here = b < first.size() && first[b] >= kTonePeak / 2;
    const bool moved = there >= 0 && there < static_cast<std::ptrdiff_t>(then.size()) &&
                       then[static_cast<std::size_t>(there)] >= kTonePeak / 2;
    heardBlocks += here || moved ? 1 : 0;
  }
  const double heard = static_cast<double>(heardBlocks) * blockSeconds;
  const double heardBefore = secondsOfTone(before, 0, before.size(), kTonePeak / 2);
  const double heardAfter = secondsOfTone(after, 0, after.size(), kTonePeak / 2);
  if (heard < 0.9 * kToneSeconds) {
    verdict.unjudged = "the outputs heard only " + std::to_string(heard) + " s of the tone";
    return;
  }
  const auto sys = decodeTrack(audio, "sys");
  const auto sysOnset = onsetIndex(sys);
  ASSERT_TRUE(sysOnset) << "no tone in the application's track";
  const double inTrack = secondsOfTone(sys, *sysOnset, sys.size(), kTonePeak / 2);
  const double missing = std::max(0.0, heard - inTrack);
  const double counted = static_cast<double>(droppedAfter) / kRate;
  int lost = 0;
  for (const std::string& text : call.logs->messages("capture")) lost += text.starts_with("track.lost ") ? 1 : 0;
  char figures[256];
  std::snprintf(figures, sizeof figures,
                "missing=%.3f heard=%.3f (%.3f+%.3f) inTrack=%.3f droppedAfter=%.3f dropped=%.3f trackLost=%d "
                "held=%.2f stopMs=%.1f",
                missing, heard, heardBefore, heardAfter, inTrack, counted, static_cast<double>(ended.dropped) / kRate,
                lost, held, ended.stopMs);
  verdict.figures = figures;
  EXPECT_LE(missing, kFragmentSeconds) << "seconds of the call missing from the application's track";
  EXPECT_LE(missing, counted + kQuantumSeconds) << "what the track lacks is more than the tap said it dropped";
  EXPECT_EQ(ended.overruns, std::vector<std::string>{}) << "the capture's rings overran";
}

inline void AppTrackEdgesPulseTest::checkAnOutputSwitchKeepsTheCall() {
  const Others others = playOthers(90);
  tryRuns("outputSwitch", &AppTrackEdgesPulseTest::recordSwitch);
}

}  // namespace vorn::testing
