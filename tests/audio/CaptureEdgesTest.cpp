// The edges of a recording over fakes, where a person acts while the audio is still on its
// way: a pause, a resume and a mute cut both tracks where the audio was played, however
// late it reaches the engine, and a track armed while paused begins at the resume in the
// listening file as in its own; a track loss holds none of the person's actions; a failed
// start is told at once; and a recording started while the last one stops keeps its own
// streams.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "Audio/PlaybackMixdown.hpp"
#include "CaptureEngineSupport.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/Task.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::CaptureEngineTest;
using testing::Gate;
using testing::decodeFile;
using testing::decodeTrack;
using testing::journalEvents;
using testing::samplesFrom;
using testing::sealedSegments;

const CaptureSourceKind kApp = CaptureSourceKind::microphoneAndApp{"com.example.app", "Example"};

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}


// Both tracks at 48 kHz: the microphone's sample 0 at kMicAnchor, the application's 0.25 ms
// (12 samples) later, so a moment falls 12 samples earlier in the application's track.
class CaptureEdgesTest : public CaptureEngineTest {
 protected:
  CaptureEdgesTest() { system.setProcesses({{.objectID = 1, .pid = 300, .bundleID = "com.example.app"}}); }
  ~CaptureEdgesTest() override { gate.release(); }

  static constexpr std::int64_t kOffset = 12;
  // The host time of the microphone's sample `frame`.
  static std::uint64_t micTime(std::int64_t frame) { return kMicAnchor + static_cast<std::uint64_t>(frame) * 62500 / 3; }

  // Feeds each track from where it stopped up to (not including) sample `micFrame` of
  // the microphone, or its moment in the application's track.
  void feedMicTo(std::int64_t micFrame) {
    feedMic(samplesFrom(mic, micFrame - mic));
    mic = micFrame;
  }
  void feedSysTo(std::int64_t micFrame) {
    feedSys(samplesFrom(sys, micFrame - kOffset - sys));
    sys = micFrame - kOffset;
  }

  std::int64_t mic = 0;  // samples fed so far
  std::int64_t sys = 0;
  Gate gate;
};

// The application's audio reaches the engine late, as a busy server hands a tap its audio
// up to seconds after it played: what played before the pause still comes after it and is
// kept, what played while paused comes after the resume and is left out. Both tracks lose
// the same stretch of the call, so they stay aligned, the segment before the pause ends
// at the pause once all of it is in, and live audio carries what the files hold.
TEST_F(CaptureEdgesTest, APauseCutsBothTracksWherePlayedHoweverLateTheAudioComes) {
  auto levels = engine->levels();
  auto live = engine->liveAudio();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kPause = 48000, kResume = 144000;  // 1 s and 3 s into the microphone
  feedMicTo(43200);
  feedSysTo(24000);
  engine->drainOnce();
  ASSERT_TRUE(levels.next());

  hostClock.set(micTime(kPause));
  engine->pause();
  // What played before the pause comes after it, with what played while paused.
  feedMicTo(kPause + 24000);
  feedSysTo(kPause + 12000);
  engine->drainOnce();
  EXPECT_EQ(levels.next(), (CaptureLevels{0, 0})) << "paused";
  EXPECT_EQ(decodeFile(audio / "track-mic-0000.caf"), samplesFrom(0, kPause)) << "sealed once the pause is reached";
  EXPECT_EQ(decodeFile(audio / "track-sys-0000.caf"), samplesFrom(0, kPause - kOffset));

  hostClock.set(micTime(kResume));
  engine->resume();
  // What played while paused comes after the resume, then what played after it.
  feedMicTo(kResume + 9600);
  feedSysTo(kResume + 9600);
  engine->drainOnce();
  engine->stop();

  const auto micTrack = decodeTrack(audio, "mic");
  const auto sysTrack = decodeTrack(audio, "sys");
  EXPECT_EQ(micTrack, joined({samplesFrom(0, kPause), samplesFrom(kResume, 9600)}));
  EXPECT_EQ(sysTrack, joined({samplesFrom(0, kPause - kOffset), samplesFrom(kResume - kOffset, 9600)}));
  EXPECT_EQ(sysTrack.size() + kOffset, micTrack.size()) << "aligned by their first anchors";
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "anchor", "pause", "resume"}));

  std::map<LiveTrack, std::vector<std::int16_t>> published;
  while (auto chunk = live.next()) {
    auto& samples = published[chunk->track];
    samples.insert(samples.end(), chunk->samples.begin(), chunk->samples.end());
  }
  EXPECT_EQ(published[LiveTrack::microphone], micTrack);
  EXPECT_EQ(published[LiveTrack::system], sysTrack);
  EXPECT_TRUE(logged("systrack.dropped").empty());
}

// An application that first plays while the recording is paused has its track armed then,
// its first sample inside the pause. What it played before the resume is left out, so its
// track begins at the resume, and the journal tells the listening file so: the system
// audio lies there against the microphone's track, which left the same pause out.
TEST_F(CaptureEdgesTest, ATrackArmedWhilePausedBeginsAtTheResumeInTheListeningFile) {
  system.setProcesses({});
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kPause = 48000, kFirst = 72000, kResume = 144000;
  feedMicTo(kPause);
  engine->drainOnce();
  hostClock.set(micTime(kPause));
  engine->pause();
  system.setProcesses({{.objectID = 1, .pid = 300, .bundleID = "com.example.app", .isRunningOutput = true}});
  // The tenth pass tries the application again, on a task of its own.
  for (int pass = 1; pass < RealCaptureEngine::kTapRetryPasses; ++pass) engine->drainOnce();
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_TRUE(system.tapRunning()) << "armed while paused";
  ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(kFirst, kResume - kFirst), 2), micTime(kFirst)));
  hostClock.set(micTime(kResume));
  engine->resume();
  ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(kResume, 9600), 2), micTime(kResume)));
  feedMicTo(kResume + 9600);
  engine->drainOnce();
  engine->stop();

  EXPECT_EQ(decodeTrack(audio, "mic"), joined({samplesFrom(0, kPause), samplesFrom(kResume, 9600)}));
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(kResume, 9600));
  std::map<std::string, std::uint64_t> moments;
  for (const auto& line : testing::journal(audio)) {
    if (!line.contains("hostTime")) continue;
    moments[line["event"].get<std::string>() + "-" + line.value("track", "")] = line["hostTime"];
  }
  EXPECT_EQ(moments, (std::map<std::string, std::uint64_t>{{"anchor-mic", kMicAnchor},
                                                          {"pause-", micTime(kPause)},
                                                          {"anchor-sys", micTime(kFirst)},
                                                          {"resume-", micTime(kResume)}}));
  EXPECT_DOUBLE_EQ(PlaybackMixdown::sysOffsetSeconds(audio), kPause / 48000.0);
}

// A mute silences a track from its moment on, and an unmute ends that at its own, whether
// the audio around them came before or after the call.
TEST_F(CaptureEdgesTest, AMuteSilencesATrackFromWhereItWasAskedHoweverLateTheAudioComes) {
  for (const LiveTrack track : {LiveTrack::microphone, LiveTrack::system}) {
    SCOPED_TRACE(rawValue(track));
    const bool isMic = track == LiveTrack::microphone;
    mic = sys = 0;
    hostClock.set(kMicAnchor);
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    auto feedTo = [&](std::int64_t micFrame) { isMic ? feedMicTo(micFrame) : feedSysTo(micFrame); };
    constexpr std::int64_t kMute = 48000, kUnmute = 96000;
    feedTo(24000);
    engine->drainOnce();
    hostClock.set(micTime(kMute));
    engine->setMuted(track, true);
    feedTo(kMute + 12000);
    engine->drainOnce();
    hostClock.set(micTime(kUnmute));
    engine->setMuted(track, false);
    feedTo(kUnmute + 4800);
    engine->stop();

    const std::int64_t shift = isMic ? 0 : kOffset;
    EXPECT_EQ(decodeTrack(audio, isMic ? "mic" : "sys"),
              joined({samplesFrom(0, kMute - shift), std::vector<std::int16_t>(kUnmute - kMute, 0),
                      samplesFrom(kUnmute - shift, 4800)}));
  }
}

// An application's tap whose track waits for what the server holds back hands out a live
// view as the audio comes: the level meter and live captions show that view at once,
// placed and cut as the track is (nothing of a pause, silence where muted), while the
// track takes the held audio whenever it comes, none of it published again.
TEST_F(CaptureEdgesTest, TheLiveViewShowsTheApplicationWhileItsTrackWaits) {
  system.setLiveView(true);
  auto levels = engine->levels();
  auto live = engine->liveAudio();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kMute = 24000, kUnmute = 48000, kPause = 72000, kResume = 120000, kEnd = 144000;
  std::int64_t shown = 0;  // the live view's samples handed out so far, from the track's first
  const auto showTo = [&](std::int64_t micFrame) {
    ASSERT_TRUE(system.deliverLive(testing::floatsOf(samplesFrom(shown, micFrame - kOffset - shown), 2), kSysAnchor));
    shown = micFrame - kOffset;
  };
  feedMicTo(12000);
  showTo(12000);
  engine->drainOnce();
  const auto level = levels.next();
  ASSERT_TRUE(level);
  EXPECT_GT(level->system, 0.5) << "the meter shows the live view while the track has nothing yet";

  hostClock.set(micTime(kMute));
  engine->setMuted(LiveTrack::system, true);
  showTo(kUnmute);
  hostClock.set(micTime(kUnmute));
  engine->setMuted(LiveTrack::system, false);
  showTo(kPause - 4800);
  engine->drainOnce();
  hostClock.set(micTime(kPause));
  engine->pause();
  showTo(kResume + 4800);  // what played while paused, then after the resume
  hostClock.set(micTime(kResume));
  engine->resume();
  feedMicTo(kEnd);
  showTo(kEnd);
  engine->drainOnce();
  // The server hands the track's audio over at last, all of it.
  feedSysTo(kEnd);
  engine->drainOnce();
  engine->stop();

  const auto expected =
      joined({samplesFrom(0, kMute - kOffset), std::vector<std::int16_t>(kUnmute - kMute, 0),
              samplesFrom(kUnmute - kOffset, kPause - kUnmute), samplesFrom(kResume - kOffset, kEnd - kResume)});
  EXPECT_EQ(decodeTrack(audio, "sys"), expected);
  std::vector<std::int16_t> published;
  while (auto chunk = live.next()) {
    if (chunk->track != LiveTrack::system) continue;
    published.insert(published.end(), chunk->samples.begin(), chunk->samples.end());
  }
  EXPECT_EQ(published, expected) << "the live view, shown once, cut as the track is";
}

// Audio from before a pause that has not come when the longest a tap may hold it back is
// over will not come: the track gets silence of its length up to the pause, the loss is
// logged with its size, the segment is sealed, and whatever of it comes later is left out,
// so the track stays as long as the other.
TEST_F(CaptureEdgesTest, AudioFromBeforeAPauseThatNeverComesIsSilenceCountedAsDropped) {
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kPause = 48000, kHeldFrom = 24000;
  const std::int64_t resume = kPause + 40 * 48000;
  feedMicTo(kPause);
  feedSysTo(kHeldFrom);
  engine->drainOnce();
  hostClock.set(micTime(kPause));
  engine->pause();

  hostClock.set(micTime(kPause) + 31'900'000'000);
  engine->drainOnce();
  EXPECT_TRUE(logged("systrack.dropped").empty()) << "still within the longest hold";
  EXPECT_FALSE(std::filesystem::exists(audio / "track-sys-0000.caf"));
  hostClock.set(micTime(kPause) + 32'000'000'000);
  engine->drainOnce();
  EXPECT_EQ(logged("systrack.dropped"), std::vector<std::string>{"systrack.dropped frames=24000 seconds=0.5"});
  EXPECT_EQ(decodeFile(audio / "track-sys-0000.caf"),
            joined({samplesFrom(0, kHeldFrom - kOffset), std::vector<std::int16_t>(kPause - kHeldFrom, 0)}));

  hostClock.set(micTime(resume));
  engine->resume();
  // The microphone's 40 s in pieces its ring holds; then the held audio after all, the
  // paused stretch and what played after the resume.
  while (mic < resume + 4800) {
    feedMicTo(std::min(mic + 480000, resume + 4800));
    for (int pass = 0; pass < 8; ++pass) engine->drainOnce();
  }
  feedSysTo(resume + 4800);
  engine->stop();
  const auto micTrack = decodeTrack(audio, "mic");
  const auto sysTrack = decodeTrack(audio, "sys");
  EXPECT_EQ(micTrack, joined({samplesFrom(0, kPause), samplesFrom(resume, 4800)}));
  EXPECT_EQ(sysTrack, joined({samplesFrom(0, kHeldFrom - kOffset), std::vector<std::int16_t>(kPause - kHeldFrom, 0),
                              samplesFrom(resume - kOffset, 4800)}));
  EXPECT_EQ(logged("systrack.dropped").size(), 1u) << "counted once";
}

// A long stretch from before the pause that comes just as the longest hold is over is not
// given up while the passes are still taking it from the ring.
TEST_F(CaptureEdgesTest, AudioFromBeforeAPauseThatComesAtTheLastMomentIsKeptWhole) {
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kPause = 4 * 48000;
  feedMicTo(kPause);
  feedSysTo(24000);
  engine->drainOnce();
  hostClock.set(micTime(kPause));
  engine->pause();
  hostClock.set(micTime(kPause) + 32'000'000'000);
  feedSysTo(kPause);  // 3.5 s at once: more than a pass takes
  for (int pass = 0; pass < 4; ++pass) engine->drainOnce();
  engine->stop();
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(0, kPause - kOffset));
  EXPECT_TRUE(logged("systrack.dropped").empty());
}

// The application's tap ended (its output changed) and waits for what the server still
// holds of it: meanwhile the person pauses, mutes the microphone and stops, and each takes
// effect at once, the microphone stopping when asked. The old tap's last audio still
// reaches the track in its place, cut by the pause asked meanwhile.
TEST_F(CaptureEdgesTest, ATrackLossHoldsNoneOfThePersonsActions) {
  Task<void> pass, actions;
  Task<std::optional<std::filesystem::path>> stopping;
  // Whatever fails, the held stop is let go before the tasks are waited for.
  const std::shared_ptr<void> releasing(nullptr, [this](void*) { gate.release(); });
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kLost = 48000, kPause = 72000;
  feedMicTo(kLost);
  feedSysTo(24000);
  engine->drainOnce();
  // The old tap still owes everything from 0.5 s to its end and a little after it.
  ASSERT_TRUE(system.deliverAtStop({testing::floatsOf(samplesFrom(sys, kPause + 4800 - sys), 2)}, kSysAnchor));
  system.setStopHook([this] { gate.hold(); });
  ASSERT_TRUE(system.endTap());
  hostClock.set(micTime(kLost));
  pass = Task<void>([&] { engine->drainOnce(); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_TRUE(pass.isFinished()) << "the pass waits for the old tap";
  EXPECT_EQ(logged("track.lost"), std::vector<std::string>{"track.lost track=system"});
  EXPECT_TRUE(system.tapRunning()) << "a new tap at once";

  hostClock.set(micTime(kPause));
  actions = Task<void>([&] {
    engine->pause();
    engine->setMuted(LiveTrack::microphone, true);
  });
  ASSERT_TRUE(Parking::waitUntilIdle()) << "the person's actions wait for the old tap";
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "anchor", "pause", "mute-microphone"}));

  feedMicTo(kPause + 2400);
  stopping = Task<std::optional<std::filesystem::path>>([&] { return engine->stop(); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_FALSE(input.running()) << "the microphone stops when asked";
  gate.release();
  EXPECT_EQ(stopping.value(), audio);

  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(0, kPause - kOffset)) << "the old tap's last audio, up to the pause";
  EXPECT_EQ(decodeTrack(audio, "mic"), samplesFrom(0, kPause));
}

// The application's tap ended and its stop still waits for what the server holds of it
// when the person stops, and the new tap's stop fails: the stop waits for the old tap all
// the same, so its last audio reaches this recording's track in its place and none of it
// reaches the next recording's.
TEST_F(CaptureEdgesTest, AStopThatMeetsAFaultStillTakesTheLostTapsLastAudio) {
  const std::shared_ptr<void> releasing(nullptr, [this](void*) { gate.release(); });
  engine->start(kApp);
  const auto first = engine->sessionInfo()->directory;
  constexpr std::int64_t kLost = 48000;
  feedMicTo(kLost);
  feedSysTo(24000);
  engine->drainOnce();
  // The old tap owes everything from 0.5 s to its end.
  ASSERT_TRUE(system.deliverAtStop({testing::floatsOf(samplesFrom(sys, kLost - kOffset - sys), 2)}, kSysAnchor));
  system.setStopHook([this] { gate.hold(); });
  ASSERT_TRUE(system.endTap());
  hostClock.set(micTime(kLost));
  engine->drainOnce();
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_TRUE(system.tapRunning()) << "a new tap";

  system.setStopHook([] { throw std::runtime_error("the sound server failed"); });
  Task<std::optional<std::filesystem::path>> stopping([&] { return engine->stop(); });
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_FALSE(stopping.isFinished()) << "the stop waits for the old tap";
  gate.release();
  EXPECT_EQ(stopping.value(), first);
  EXPECT_EQ(decodeTrack(first, "sys"), samplesFrom(0, kLost - kOffset)) << "the old tap's last audio";
  EXPECT_EQ(logged("stop.failed").size(), 1u);

  system.setStopHook(nullptr);
  mic = sys = 0;
  engine->start(kApp);
  const auto second = engine->sessionInfo()->directory;
  feedMicTo(4800);
  feedSysTo(4800);
  engine->drainOnce();
  EXPECT_EQ(engine->stop(), second);
  EXPECT_EQ(decodeTrack(second, "sys"), samplesFrom(0, 4800 - kOffset)) << "only the next recording's own audio";
}

// A lost tap whose own stop fails is retired all the same: the new tap joins the track
// after the silence of the gap, and the failure is logged.
TEST_F(CaptureEdgesTest, ALostTapWhoseStopFailsLetsTheNewOneJoin) {
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  constexpr std::int64_t kLost = 48000, kRejoined = 96000;
  feedMicTo(kLost);
  feedSysTo(24000);
  engine->drainOnce();
  system.setStopHook([] { throw std::runtime_error("the sound server failed"); });
  ASSERT_TRUE(system.endTap());
  hostClock.set(micTime(kLost));
  engine->drainOnce();
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_TRUE(system.tapRunning()) << "a new tap";
  system.setStopHook(nullptr);
  ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(500000, 4800), 2), micTime(kRejoined)));
  feedMicTo(kRejoined + 4800);
  engine->drainOnce();
  engine->stop();
  EXPECT_EQ(decodeTrack(audio, "sys"),
            joined({samplesFrom(0, 24000 - kOffset), std::vector<std::int16_t>(kRejoined - 24000, 0),
                    samplesFrom(500000, 4800)}));
  EXPECT_EQ(logged("systrack.retire-failed"), std::vector<std::string>{"systrack.retire-failed error=runtime_error"});
}

// A start that fails after the application's tap started ends the tap at once: nothing of
// it is kept, so nothing is waited for, and the failure reaches the caller as it happens.
TEST_F(CaptureEdgesTest, AFailedStartEndsTheTapWithoutWaitingForIt) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    bool retries;  // the microphone's second attempt comes 250 ms after the first
  };
  const Row rows[] = {
      {"the microphone does not start", [&] { input.refuseStarts = true; }, true},
      {"no session folder",
       [&] {
         input.refuseStarts = false;
         testing::writeFile(temp / "blocker", "a file where the folders go");
         folders.data = temp / "blocker";
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    Task<void> starting([&] { engine->start(kApp); });
    if (row.retries) {
      ASSERT_TRUE(clock.waitForSleepers(1));
      clock.advanceToNextDeadline();
    }
    EXPECT_ANY_THROW(starting.value());
    EXPECT_FALSE(system.tapRunning());
    EXPECT_EQ(system.stops(), 0) << "no stop that waits for the server";
  }
}

// Back-to-back recordings: a stream taken while the last recording stops belongs to the
// next one and gets its levels, live audio and warnings until that one stops; a stream
// taken before the stop ends with it.
TEST_F(CaptureEdgesTest, AStopEndsOnlyItsOwnRecordingsStreams) {
  auto oldLevels = engine->levels();
  engine->start(kApp);
  feedMicTo(4800);
  engine->drainOnce();
  ASSERT_TRUE(oldLevels.next());

  system.setStopHook([this] { gate.hold(); });
  Task<std::optional<std::filesystem::path>> stopping([&] { return engine->stop(); });
  ASSERT_TRUE(Parking::waitUntilIdle());  // the stop waits for the tap
  auto levels = engine->levels();
  auto live = engine->liveAudio();
  auto degradations = engine->degradations();
  gate.release();
  ASSERT_TRUE(stopping.value());
  while (oldLevels.next()) {
  }

  mic = 0;
  engine->start(kApp);
  feedMicTo(4800);
  engine->drainOnce();
  const auto level = levels.next();
  ASSERT_TRUE(level);
  EXPECT_NEAR(level->microphone, RealCaptureEngine::rmsLevel(samplesFrom(0, 4800).data(), 4800), 1e-9);
  const auto chunk = live.next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->samples, samplesFrom(0, 4800));
  // The sound server goes: the warning reaches the new recording.
  input.refuseStarts = true;
  ASSERT_TRUE(input.endInput());
  engine->drainOnce();
  const auto warning = degradations.next();
  ASSERT_TRUE(warning && *warning);
  EXPECT_EQ((*warning)->message,
            "The sound server stopped — reconnecting; this part of the meeting isn't being recorded");
  engine->stop();
  while (levels.next()) {
  }
  EXPECT_FALSE(live.next());
  EXPECT_FALSE(degradations.next());
}

}  // namespace
}  // namespace vorn
