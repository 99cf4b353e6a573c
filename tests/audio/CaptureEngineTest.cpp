// The capture engine over fakes: its start, stop, pause and mute, the system-track
// degradation and retry, the drain pass with its levels, live audio, anchors, overrun
// warning and write-failure gate, and the three streams.

#include <gtest/gtest.h>

#include <cmath>
#include <new>

#include "Audio/ProcessTapRecorder.hpp"
#include "CaptureEngineSupport.hpp"
#include "Engines/CaptureError.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FaultyFileIO.hpp"
#include "Platform/SystemLog.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::CaptureEngineTest;
using testing::decodeTrack;
using testing::journal;
using testing::journalEvents;
using testing::samplesFrom;

const CaptureSourceKind kMicOnly = CaptureSourceKind::microphoneOnly{};
const CaptureSourceKind kSystem = CaptureSourceKind::microphoneAndSystem{};
const CaptureSourceKind kApp = CaptureSourceKind::microphoneAndApp{"com.example.app", "Example"};

SystemAudioProcess playing(std::uint32_t id, std::string bundle, std::int32_t pid = 300) {
  return {.objectID = id, .pid = pid, .bundleID = std::move(bundle), .isRunningOutput = true};
}

// What the person is told while the application's tap cannot record part of its streams.
const std::string kStreamsMissing = "Part of com.example.app's audio can't be recorded — recording the rest";
// An absent degradation, as told() gives it.
const std::string kNone = "none";

// Every degradation the stream gives until it ends: its message, marked when it is about
// permission, or kNone.
std::vector<std::string> told(AsyncStream<std::optional<CaptureDegradation>>& degradations) {
  std::vector<std::string> values;
  while (auto value = degradations.next()) {
    values.push_back(!*value ? kNone : (*value)->message + ((*value)->isPermission ? " (permission)" : ""));
  }
  return values;
}

std::size_t folderCount(const std::filesystem::path& root) {
  if (!std::filesystem::exists(root)) return 0;
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(root), {}));
}

// Start

TEST_F(CaptureEngineTest, StartMakesASessionFolderWithTheCaptureLineAndASecondStartChangesNothing) {
  engine->start(kMicOnly);
  const auto info = engine->sessionInfo();
  ASSERT_TRUE(info);
  const std::filesystem::path audio = info->directory;
  EXPECT_EQ(audio.filename(), "audio");
  EXPECT_EQ(audio.parent_path().parent_path(), sessionsRoot());
  const std::string folder = audio.parent_path().filename().string();
  EXPECT_TRUE(UUID::parse(folder).has_value()) << folder;
  EXPECT_EQ(folder, UUID::parse(folder)->uuidString()) << "the upper-case form";
  EXPECT_EQ(*info, (RealCaptureEngine::SessionInfo{audio, true, false, std::nullopt}));
  EXPECT_EQ(testing::readFile(audio / "manifest.jsonl"),
            "{\"event\":\"capture\",\"source\":\"microphoneOnly\",\"echoCancellation\":false,\"privateListening\":false}\n");
  EXPECT_EQ(logged("start"), std::vector<std::string>{"start source=microphoneOnly aec=false sysTrack=false"});
  EXPECT_NE(logs.file().find("\"event\":\"start\""), std::string::npos) << "written to the log file";

  engine->start(kSystem);
  EXPECT_EQ(folderCount(sessionsRoot()), 1u);
  EXPECT_EQ(logged("start").size(), 1u);
  EXPECT_EQ(engine->sessionInfo(), info);
  EXPECT_EQ(input.starts(), 1);
  EXPECT_EQ(engine->stop(), audio);
}

TEST_F(CaptureEngineTest, EchoCancellationFollowsTheOverrideElseThePreferenceTheRouteAndTheSource) {
  using Port = SystemAudioOutput::Port;
  struct Row {
    const char* name;
    std::optional<bool> override;
    std::optional<bool> preference;  // none: not set
    std::optional<SystemAudioOutput> output;
    CaptureSourceKind source;
    bool expected;
  };
  const SystemAudioOutput speaker{Port::speaker, "pci"};
  const SystemAudioOutput headphones{Port::headphones, "pci"};
  const SystemAudioOutput bluetooth{Port::other, "bluetooth"};
  const Row rows[] = {
      {"system audio on speakers", std::nullopt, std::nullopt, speaker, kSystem, true},
      {"an application on speakers", std::nullopt, true, speaker, kApp, true},
      {"no output device", std::nullopt, std::nullopt, std::nullopt, kSystem, true},
      {"the microphone alone", std::nullopt, std::nullopt, speaker, kMicOnly, false},
      {"headphones", std::nullopt, std::nullopt, headphones, kSystem, false},
      {"bluetooth", std::nullopt, std::nullopt, bluetooth, kApp, false},
      {"switched off", std::nullopt, false, speaker, kSystem, false},
      {"override on, microphone alone", true, false, headphones, kMicOnly, true},
      {"override off", false, true, speaker, kSystem, false},
  };
  system.setProcesses({playing(1, "com.example.app")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.preference) {
      defaults->set(Prefs::Keys::echoCancel, *row.preference);
    } else {
      defaults->remove(Prefs::Keys::echoCancel);
    }
    system.setOutput(row.output);
    RealCaptureEngine rowEngine(row.override);
    rowEngine.start(row.source);
    EXPECT_EQ(input.lastStartHadVoiceProcessing(), row.expected);
    const auto audio = rowEngine.stop();
    ASSERT_TRUE(audio);
    const auto capture = journal(*audio).front();
    EXPECT_EQ(capture["echoCancellation"], row.expected);
    EXPECT_EQ(capture["privateListening"], row.output && row.output->port != Port::speaker);
  }
}

TEST_F(CaptureEngineTest, ARefusedMicrophoneThrowsAndMakesNoFolder) {
  input.state = AudioInputAuthorization::denied;
  try {
    engine->start(kSystem);
    FAIL() << "started without permission";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::microphonePermissionDenied());
  }
  EXPECT_FALSE(std::filesystem::exists(sessionsRoot()));
  EXPECT_EQ(input.enginesMade(), 0);
  EXPECT_EQ(logged("start.permission-denied"), std::vector<std::string>{"start.permission-denied"});
  EXPECT_FALSE(engine->sessionInfo());
  EXPECT_FALSE(engine->stop());

  // An undecided user is asked, and a yes starts the recording.
  input.state = AudioInputAuthorization::notDetermined;
  engine->start(kMicOnly);
  EXPECT_EQ(input.requests(), 1);
  EXPECT_TRUE(engine->stop());
}

TEST_F(CaptureEngineTest, ASilentMicrophoneFailsTheStartWithoutAFolder) {
  input.firstBuffers.clear();  // never a timed buffer
  Task<void> starting([&] { engine->start(kSystem); });
  // Two attempts, each waiting 30 × 50 ms for audio, 250 ms apart.
  for (int wait = 0; wait < 61; ++wait) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advanceToNextDeadline();
  }
  try {
    starting.value();
    FAIL() << "started without audio";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::microphoneSilent());
  }
  EXPECT_FALSE(std::filesystem::exists(sessionsRoot()));
  EXPECT_EQ(logged("start.mic-failed"), std::vector<std::string>{"start.mic-failed error=CaptureError aec=true"});
  EXPECT_FALSE(input.running());
}

TEST_F(CaptureEngineTest, AFolderThatCannotBeMadeStopsTheMicrophoneAndKeepsTheLastSession) {
  engine->start(kMicOnly);
  const auto previous = engine->sessionInfo();
  engine->stop();
  testing::writeFile(temp / "blocker", "a file where the folders go");
  folders.data = temp / "blocker";
  EXPECT_THROW(engine->start(kMicOnly), std::system_error);
  EXPECT_FALSE(input.running());
  EXPECT_EQ(input.stops(), 2);
  EXPECT_EQ(logged("start.session-dir-failed").size(), 1u);
  EXPECT_EQ(engine->sessionInfo(), previous);
  EXPECT_FALSE(engine->stop());
}

// The system track at start

TEST_F(CaptureEngineTest, TheSourceChoosesTheSystemTrack) {
  FakeProcessInfo process;
  process.pid = 777;
  ScopedProcessInfo scopedProcess(process);
  system.setProcesses({playing(3, "com.example.app.helper"), playing(4, "org.other"), playing(9, "", 777)});

  engine->start(kApp);
  ASSERT_EQ(system.starts().size(), 1u);
  auto request = system.starts()[0];
  EXPECT_FALSE(request.systemWide);
  EXPECT_EQ(request.processes, std::vector<std::uint32_t>{3});
  ASSERT_TRUE(request.joins);
  EXPECT_TRUE(request.joins(playing(12, "COM.Example.App")));
  EXPECT_FALSE(request.joins(playing(12, "com.other")));
  EXPECT_EQ(engine->sessionInfo()->systemTrackActive, true);
  EXPECT_FALSE(engine->startDegradation());
  EXPECT_EQ(logged("start").back(), "start source=microphoneAndApp aec=true sysTrack=true");
  engine->stop();
  EXPECT_FALSE(system.tapRunning());

  engine->start(kSystem);
  request = system.starts()[1];
  EXPECT_TRUE(request.systemWide);
  EXPECT_EQ(request.excluding, std::vector<std::uint32_t>{9}) << "this program's own process";
  engine->stop();

  engine->start(kMicOnly);
  EXPECT_EQ(system.starts().size(), 2u);
  EXPECT_EQ(engine->sessionInfo()->systemTrackActive, false);
}

TEST_F(CaptureEngineTest, ASystemTrackThatCannotStartLeavesAMicrophoneSessionAndSaysWhy) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    bool isPermission;
    bool willRetry;
  };
  const Row rows[] = {
      {"no process of the application", [&] { system.setProcesses({playing(1, "org.other")}); },
       "com.example.app isn't producing audio yet — recording microphone only for now", false, true},
      {"refused",
       [&] {
         system.setProcesses({playing(1, "com.example.app")});
         system.failTapStarts(SystemAudioError(SystemAudioError::Kind::accessDenied, 1, "refused"));
       },
       "System audio recording not authorized — recording microphone only", true, true},
      {"stream failure",
       [&] { system.failTapStarts(SystemAudioError(SystemAudioError::Kind::streamFailed, 6, "no stream")); },
       "System audio track failed to start — recording microphone only", false, true},
      {"no format",
       [&] {
         system.failTapStarts(std::nullopt);
         system.setFormat({0, 2});
       },
       "System audio track failed to start — recording microphone only", false, true},
      {"listing failure", [&] { system.failListing(6); },
       "System audio track failed to start — recording microphone only", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto degradations = engine->degradations();
    engine->start(kApp);
    const CaptureDegradation expected{row.message, row.isPermission};
    EXPECT_EQ(engine->startDegradation(), expected);
    EXPECT_EQ(*engine->sessionInfo(), (RealCaptureEngine::SessionInfo{engine->sessionInfo()->directory, true, false, expected}));
    EXPECT_EQ(logged("systrack.degraded").back(),
              std::string("systrack.degraded error=TapError willRetry=") + (row.willRetry ? "true" : "false") +
                  " permission=" + (row.isPermission ? "true" : "false"));
    EXPECT_FALSE(system.tapRunning());
    // Recording goes on with the microphone; nothing is published for the start.
    feedMic(samplesFrom(0, 480));
    engine->drainOnce();
    const auto audio = engine->stop();
    EXPECT_EQ(decodeTrack(*audio, "mic"), samplesFrom(0, 480));
    EXPECT_TRUE(testing::sealedSegments(*audio, "sys").empty());
    EXPECT_FALSE(degradations.next()) << "the stream ends at stop without a value";
  }
}

TEST_F(CaptureEngineTest, AnApplicationThatStartsPlayingLaterGetsItsTrackWithinTenPasses) {
  auto degradations = engine->degradations();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  for (int pass = 1; pass <= 9; ++pass) engine->drainOnce();
  EXPECT_TRUE(system.starts().empty()) << "a retry only every tenth pass";
  system.setProcesses({playing(5, "com.example.app")});
  // The drain task makes the tenth pass 200 ms after the ninth.
  ASSERT_TRUE(Parking::waitUntilIdle());
  clock.advance(RealCaptureEngine::kDrainInterval);
  ASSERT_TRUE(Parking::waitUntilIdle());

  ASSERT_EQ(system.starts().size(), 1u);
  EXPECT_TRUE(system.tapRunning());
  EXPECT_EQ(*engine->sessionInfo(), (RealCaptureEngine::SessionInfo{audio, true, true, std::nullopt}));
  EXPECT_EQ(engine->startDegradation(), std::nullopt);
  const auto over = degradations.next();
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over) << "an absent degradation: the problem is over";
  EXPECT_EQ(logged("systrack.armed"), std::vector<std::string>{"systrack.armed"});
  EXPECT_EQ(logs.file().find("systrack.armed"), std::string::npos) << "not written to the log file";

  feedSys(samplesFrom(100, 960));
  engine->drainOnce();
  engine->stop();
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "sys-track-armed", "anchor"}));
  EXPECT_EQ(journal(audio)[3], (nlohmann::json{{"event", "anchor"}, {"track", "sys"}, {"hostTime", kSysAnchor}}));
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(100, 960));
}

// A track whose timed anchor has not come keeps its audio back; once its recorder ends,
// the session stops, or the audio has waited twenty passes, its anchor line is the latest
// its first sample can lie by the sample count, and its audio follows that line.
TEST_F(CaptureEngineTest, AnUntimedTrackIsAnchoredByItsSampleCountBeforeItsAudio) {
  enum class Then { recorderEnds, sessionStops, audioWaits };
  for (const Then then : {Then::recorderEnds, Then::sessionStops, Then::audioWaits}) {
    SCOPED_TRACE(static_cast<int>(then));
    system.setProcesses({playing(1, "com.example.app")});
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    // Two untimed buffers; the second was read sooner after its samples than the first,
    // so it puts the first sample 10 ms earlier than the first buffer does.
    ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(0, 960), 2), std::nullopt, 9'000'000'000));
    ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(960, 960), 2), std::nullopt, 9'010'000'000));
    for (int pass = 0; pass < 20; ++pass) engine->drainOnce();
    const auto events = journalEvents(audio);
    EXPECT_EQ(std::count(events.begin(), events.end(), "anchor"), 1) << "only the microphone's, after 20 passes";
    EXPECT_FALSE(std::filesystem::exists(audio / "track-sys-0000.caf.partial")) << "no audio before the anchor";
    if (then == Then::recorderEnds) {
      ASSERT_TRUE(system.endTap());
      engine->drainOnce();
    } else if (then == Then::audioWaits) {
      engine->drainOnce();
    }
    engine->stop();

    std::optional<std::size_t> anchorAt, audioAt;
    const auto lines = journal(audio);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].value("track", "") != "sys") continue;
      if (lines[i].value("event", "") == "anchor") {
        if (!anchorAt) anchorAt = i;
        EXPECT_EQ(lines[i]["hostTime"].get<std::uint64_t>(), 8'990'000'000u);
      } else if (!lines[i].contains("event") && !audioAt) {
        audioAt = i;
      }
    }
    ASSERT_TRUE(anchorAt && audioAt);
    EXPECT_LT(*anchorAt, *audioAt) << "the anchor line comes before the track's audio";
    EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(0, 1920));
  }
}

// A system track that failed for another reason than an application with no audio (a
// busy server, no client slot free) is sought again as a lost track is, 0.5 s, 1 s and
// then every 2 s after each try, for as long as the session runs; the same failure is
// logged once, and the track joins the session once it starts.
TEST_F(CaptureEngineTest, ASystemTrackThatFailedToStartIsTriedAgainUntilItStarts) {
  system.setProcesses({playing(5, "com.example.app")});
  system.failTapStarts(SystemAudioError(SystemAudioError::Kind::streamFailed, 3, "no stream"));
  auto degradations = engine->degradations();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  ASSERT_EQ(system.starts().size(), 1u);

  // A pass every 200 ms, by the drain task: the passes that tried again.
  const auto passes = [&](int count) {
    std::vector<int> tried;
    for (int pass = 1; pass <= count; ++pass) {
      const std::size_t before = system.starts().size();
      clock.advance(RealCaptureEngine::kDrainInterval);
      EXPECT_TRUE(Parking::waitUntilIdle());
      if (system.starts().size() > before) tried.push_back(pass);
    }
    return tried;
  };
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(passes(30), (std::vector<int>{3, 8, 18, 28})) << "at 0.6 s, 1.6 s, 3.6 s and 5.6 s";
  EXPECT_TRUE(logged("systrack.retry-failed").empty()) << "the failure told at start, not again";
  EXPECT_FALSE(engine->sessionInfo()->systemTrackActive);
  EXPECT_EQ(engine->startDegradation()->message, "System audio track failed to start — recording microphone only");

  // Another failure is news, once.
  system.failTapStarts(SystemAudioError(SystemAudioError::Kind::accessDenied, 1, "refused"));
  EXPECT_EQ(passes(20), (std::vector<int>{8, 18})) << "at 7.6 s and 9.6 s";
  EXPECT_EQ(logged("systrack.retry-failed"), std::vector<std::string>{"systrack.retry-failed error=TapError"});

  system.failTapStarts(std::nullopt);
  EXPECT_EQ(passes(10), std::vector<int>{8});
  EXPECT_TRUE(system.tapRunning());
  EXPECT_EQ(*engine->sessionInfo(), (RealCaptureEngine::SessionInfo{audio, true, true, std::nullopt}));
  const auto over = degradations.next();
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over) << "an absent degradation: the problem is over";
  feedSys(samplesFrom(0, 480));
  engine->drainOnce();
  engine->stop();
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "sys-track-armed", "anchor"}));
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(0, 480));
}

// A tap's start that the sound server takes its time over (seconds, on a busy or silent
// server) runs beside the session: the passes, the person's pause and the stop go on
// meanwhile, and a tap that starts once the session is over is not kept.
TEST_F(CaptureEngineTest, ARetryTheServerIsSlowToAnswerHoldsNeitherThePassesNorTheStop) {
  testing::Gate gate;
  const std::shared_ptr<void> releasing(nullptr, [&](void*) { gate.release(); });
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  system.setProcesses({playing(5, "com.example.app")});
  system.setStartHook([&] { gate.hold(); });
  for (int pass = 0; pass < 10; ++pass) engine->drainOnce();
  ASSERT_TRUE(Parking::waitUntilIdle());
  ASSERT_EQ(system.starts().size(), 0u) << "the start is held before it reaches the server's list of starts";

  feedMic(samplesFrom(0, 480));
  engine->drainOnce();
  engine->pause();
  EXPECT_EQ(engine->stop(), audio);
  EXPECT_EQ(decodeTrack(audio, "mic"), samplesFrom(0, 480));

  gate.release();
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(system.starts().size(), 1u);
  EXPECT_FALSE(system.tapRunning()) << "the late tap ended with the start that made it";
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "pause"}));
  EXPECT_FALSE(engine->sessionInfo()->systemTrackActive);
}

TEST_F(CaptureEngineTest, StopMakesNoRetryEvenWhenOneIsDue) {
  engine->start(kApp);
  for (int pass = 0; pass < 9; ++pass) engine->drainOnce();
  system.setProcesses({playing(5, "com.example.app")});
  const auto audio = engine->stop();
  EXPECT_TRUE(system.starts().empty());
  EXPECT_EQ(journalEvents(*audio), (std::vector<std::string>{"capture", "anchor"}));
  for (int pass = 0; pass < 20; ++pass) engine->drainOnce();
  EXPECT_TRUE(system.starts().empty()) << "the pending mode went with the session";
}

// The drain pass

TEST_F(CaptureEngineTest, LevelsAreLinearInDecibelsFromMinusFiftyToZero) {
  struct Row {
    std::vector<std::int16_t> samples;
    double level;
  };
  const auto constant = [](std::int16_t v, int n) { return std::vector<std::int16_t>(static_cast<std::size_t>(n), v); };
  // An RMS of −25 dBFS: 32768 × 10^(−25/20).
  const auto minus25 = static_cast<std::int16_t>(std::lround(32768 * std::pow(10.0, -25.0 / 20)));
  const Row rows[] = {
      {constant(-32768, 100), 1.0}, {constant(minus25, 100), 0.5}, {constant(103, 100), 0.0},
      {constant(0, 100), 0.0},      {{}, 0.0},                      {{32767, -32767}, 1.0},
  };
  for (const Row& row : rows) {
    EXPECT_NEAR(RealCaptureEngine::rmsLevel(row.samples.data(), static_cast<std::int64_t>(row.samples.size())),
                row.level, 1e-4)
        << row.samples.size() << " × " << (row.samples.empty() ? 0 : row.samples[0]);
  }
}

TEST_F(CaptureEngineTest, APassWritesBothTracksPublishesLevelsAndLiveAudioAndWritesEachAnchorOnce) {
  system.setProcesses({playing(1, "com.example.app")});
  auto levels = engine->levels();
  auto live = engine->liveAudio();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;

  feedMic(std::vector<std::int16_t>(480, -32768));
  feedSys(samplesFrom(0, 960));
  engine->drainOnce();
  const auto first = levels.next();
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->microphone, 1.0, 1e-4);
  EXPECT_GT(first->system, 0.5);
  auto chunk = live.next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->track, LiveTrack::microphone) << "the microphone first";
  EXPECT_EQ(chunk->samples.size(), 480u);
  EXPECT_EQ(chunk->sampleRate, 48000);
  chunk = live.next();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->track, LiveTrack::system);
  EXPECT_EQ(chunk->samples, samplesFrom(0, 960));

  // Nothing in the rings: levels of 0 and no chunks.
  engine->drainOnce();
  EXPECT_EQ(levels.next(), (CaptureLevels{0, 0}));
  feedSys(samplesFrom(960, 100));
  engine->drainOnce();
  EXPECT_EQ(levels.next().value().microphone, 0);
  EXPECT_EQ(live.next().value().track, LiveTrack::system) << "no chunk for the empty microphone ring";

  engine->stop();
  EXPECT_EQ(levels.next(), (CaptureLevels{0, 0})) << "stop's own pass";
  EXPECT_FALSE(levels.next());
  EXPECT_FALSE(live.next());
  EXPECT_EQ(journalEvents(audio), (std::vector<std::string>{"capture", "anchor", "anchor"}));
  EXPECT_EQ(journal(audio)[1], (nlohmann::json{{"event", "anchor"}, {"track", "mic"}, {"hostTime", kMicAnchor}}));
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(0, 1060));
  EXPECT_EQ(decodeTrack(audio, "mic"), std::vector<std::int16_t>(480, -32767));
}

TEST_F(CaptureEngineTest, AMutedTrackIsWrittenAndPublishedAsSilence) {
  auto levels = engine->levels();
  auto live = engine->liveAudio();
  engine->start(kMicOnly);
  const auto audio = engine->sessionInfo()->directory;
  engine->setMuted(LiveTrack::microphone, true);
  feedMic(samplesFrom(0, 480));
  engine->drainOnce();
  EXPECT_EQ(levels.next(), (CaptureLevels{0, 0}));
  EXPECT_EQ(live.next().value().samples, std::vector<std::int16_t>(480, 0));
  engine->stop();
  EXPECT_EQ(decodeTrack(audio, "mic"), std::vector<std::int16_t>(480, 0));
}

TEST_F(CaptureEngineTest, AnyOverrunIsLoggedOnceWithBothCounts) {
  engine->start(kMicOnly);
  // More than the 2-MiB ring holds, in pieces: the pieces that do not fit are refused.
  const std::vector<std::int16_t> piece(16384, 1);
  for (int i = 0; i < 70; ++i) feedMic(piece);
  engine->drainOnce();
  for (int i = 0; i < 70; ++i) feedMic(piece);
  engine->drainOnce();
  engine->drainOnce();
  EXPECT_EQ(logged("ring.overrun"), std::vector<std::string>{"ring.overrun mic=6 sys=0"});
  engine->stop();
  const std::string stop = logged("stop").back();
  EXPECT_NE(stop.find("micOverruns="), std::string::npos);
  EXPECT_EQ(stop.find("micOverruns=0"), std::string::npos) << stop;
}

// What the application's tap had to leave out is logged by the next pass, each time with
// its size; a tap that left nothing out logs nothing. What it left out in its last moments,
// its last delivery at the stop and streams after the last pass included, is logged at
// the stop.
TEST_F(CaptureEngineTest, AudioTheTapLeftOutIsLoggedWithItsSize) {
  system.setProcesses({playing(3, "com.example.app")});
  engine->start(kApp);
  engine->drainOnce();
  EXPECT_TRUE(logged("systrack.dropped").empty());
  ASSERT_TRUE(system.dropFrames(24000));
  engine->drainOnce();
  engine->drainOnce();
  ASSERT_TRUE(system.dropFrames(480));
  ASSERT_TRUE(system.dropFramesAtStop(960));  // left out of the tap's last delivery
  ASSERT_TRUE(system.leaveOutStreams(2));     // no memory for two streams' queues
  engine->drainOnce();
  engine->drainOnce();
  ASSERT_TRUE(system.leaveOutStreams(1));  // after the last pass
  engine->stop();
  EXPECT_EQ(logged("systrack.dropped"), (std::vector<std::string>{"systrack.dropped frames=24000 seconds=0.5",
                                                                  "systrack.dropped frames=480 seconds=0.01",
                                                                  "systrack.dropped frames=960 seconds=0.02"}));
  EXPECT_EQ(logged("systrack.streamLeftOut"), (std::vector<std::string>{"systrack.streamLeftOut streams=2",
                                                                       "systrack.streamLeftOut streams=1"}));
}

// Streams of the application that its tap records no part of (the server refused their
// recording or did not answer) are told while there are any, as a system track that did
// not start is, and each change of them is logged, stream by stream.
TEST_F(CaptureEngineTest, StreamsTheTapCannotRecordAreToldWhileThereAreAnyAndEachChangeIsLogged) {
  const SystemAudioProcess a = playing(45, "com.example.app", 123);
  const SystemAudioProcess b = playing(46, "com.example.app.helper", 124);
  SystemAudioProcess aQuiet = a;
  aQuiet.isRunningOutput = false;
  const std::string aAlone = "systrack.streamMissing streams=1 stream=45 pid=123";
  const std::string overLine = "systrack.streamMissing.over";
  struct Row {
    const char* name;
    std::vector<std::vector<SystemAudioProcess>> passes;  // what the tap reports at each pass
    std::vector<std::string> published;
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"every stream recorded", {{}, {}}, {}, {}},
      {"one, the same at the next pass, then none", {{a}, {a}, {}}, {kStreamsMissing, kNone}, {aAlone, overLine}},
      {"one, none, then the same again",
       {{a}, {}, {a}},
       {kStreamsMissing, kNone, kStreamsMissing},
       {aAlone, overLine, aAlone}},
      {"another joins, the first is recorded, then none",
       {{a}, {b, a}, {b}, {}},
       {kStreamsMissing, kNone},
       {aAlone, "systrack.streamMissing streams=2 stream=45 pid=123",
        "systrack.streamMissing streams=2 stream=46 pid=124", "systrack.streamMissing streams=1 stream=46 pid=124",
        overLine}},
      {"another order, or one that stops playing, is the same streams",
       {{b, a}, {aQuiet, b}},
       {kStreamsMissing},
       {"systrack.streamMissing streams=2 stream=45 pid=123", "systrack.streamMissing streams=2 stream=46 pid=124"}},
  };
  const auto missingLines = [&] {
    std::vector<std::string> lines;
    for (const auto& text : logs.messages("capture")) {
      if (text.starts_with("systrack.streamMissing")) lines.push_back(text);
    }
    return lines;
  };
  system.setProcesses({a, b});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t linesBefore = missingLines().size();
    auto degradations = engine->degradations();
    engine->start(kApp);
    for (const auto& missing : row.passes) {
      system.setStreamsMissing(missing);
      engine->drainOnce();
    }
    engine->stop();
    EXPECT_EQ(told(degradations), row.published);
    const std::vector<std::string> lines = missingLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end()),
              row.logged);
  }
}

// What was told of missing streams ends with its session: a change the stop meets is
// neither told nor logged, and the next session starts with none told.
TEST_F(CaptureEngineTest, AStopEndsWhatWasToldOfMissingStreamsAndTheNextSessionTellsItsOwn) {
  const SystemAudioProcess a = playing(45, "com.example.app", 123);
  system.setProcesses({a});
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    auto degradations = engine->degradations();
    engine->start(kApp);
    system.setStreamsMissing({a});
    engine->drainOnce();
    system.setStreamsMissing({});  // the stop's own passes are the first to see it
    engine->stop();
    EXPECT_EQ(told(degradations), std::vector<std::string>{kStreamsMissing});
  }
  const std::string line = "systrack.streamMissing streams=1 stream=45 pid=123";
  EXPECT_EQ(logged("systrack.streamMissing"), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(logged("systrack.streamMissing.over").empty());
}

TEST_F(CaptureEngineTest, TheWriteFailureGatePublishesOnTheTenthFailureInARowOnce) {
  struct Row {
    const char* pattern;  // F a failing pass, S a succeeding one
    int published;
  };
  const Row rows[] = {
      {"FFFFFFFFFS", 0}, {"FFFFFFFFFSFFFFFFFFF", 0}, {"FFFFFFFFFF", 1}, {"FFFFFFFFFFFFFFFFFFFFFFFFF", 1},
      {"FFFFFFFFFFSFFFFFFFFFF", 1},
  };
  for (const Row& row : rows) {
    CaptureWriteFailureGate gate;
    int published = 0;
    for (const char c : std::string_view(row.pattern)) {
      if (c == 'F' && gate.recordFailure()) ++published;
      if (c == 'S') gate.recordSuccess();
    }
    EXPECT_EQ(published, row.published) << row.pattern;
  }
}

TEST_F(CaptureEngineTest, AFullDiskIsPublishedOncePerTrackAndRecordingGoesOn) {
  system.setProcesses({playing(1, "com.example.app")});
  auto degradations = engine->degradations();
  auto live = engine->liveAudio();
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  FaultyFileIO io;  // outlives the scope: files it opened stay in use after it
  io.failOpenAt = 1;
  io.failingFromThenOn = true;
  {
    ScopedFileIO scopedIO(io);
    for (int pass = 1; pass <= 25; ++pass) {
      feedMic(samplesFrom(0, 480));
      if (pass <= 15) feedSys(samplesFrom(0, 480));
      engine->drainOnce();
      if (pass == 9) {
        EXPECT_TRUE(logged("write.failing").empty());
      }
    }
    io.reset();
    feedMic(samplesFrom(0, 480));
    engine->drainOnce();
  }
  const std::string message = "Audio isn't being saved — the disk may be full. Stop this recording and free up space.";
  ASSERT_EQ(degradations.next(), std::optional<std::optional<CaptureDegradation>>(CaptureDegradation{message, false}));
  ASSERT_EQ(degradations.next(), std::optional<std::optional<CaptureDegradation>>(CaptureDegradation{message, false}))
      << "the other track publishes its own";
  EXPECT_EQ(logged("write.failing"), (std::vector<std::string>{"write.failing threshold=10", "write.failing threshold=10"}));
  EXPECT_FALSE(engine->startDegradation()) << "not stored as the start's degradation";
  engine->stop();
  EXPECT_FALSE(degradations.next());
  EXPECT_EQ(decodeTrack(audio, "mic"), samplesFrom(0, 480)) << "writing went on once the disk had room";
  std::vector<LiveAudioChunk> published;
  while (auto chunk = live.next()) published.push_back(std::move(*chunk));
  ASSERT_EQ(published.size(), 1u) << "live audio is only what reached the segment files";
  EXPECT_EQ(published[0].track, LiveTrack::microphone);
  EXPECT_EQ(published[0].samples, samplesFrom(0, 480));
}

// A full disk, once told, stands for the rest of the session: nothing of the meeting may
// be saved, whichever streams the application's tap records. Streams it comes to miss, or
// records again, say nothing over it, and the end of an outage tells it again.
TEST_F(CaptureEngineTest, AFullDiskToldStandsOverMissingStreamsAndReturnsAfterAnOutage) {
  const std::string disk = "Audio isn't being saved — the disk may be full. Stop this recording and free up space.";
  const std::string outage = "The sound server stopped — reconnecting; this part of the meeting isn't being recorded";
  const SystemAudioProcess a = playing(45, "com.example.app", 123);
  system.setProcesses({a});
  auto degradations = engine->degradations();
  engine->start(kApp);
  FaultyFileIO io;  // outlives the scope: files it opened stay in use after it
  io.failOpenAt = 1;
  io.failingFromThenOn = true;
  {
    ScopedFileIO scopedIO(io);
    for (int pass = 1; pass <= 10; ++pass) {
      feedMic(samplesFrom(0, 480));
      engine->drainOnce();
    }
    ASSERT_EQ(logged("write.failing").size(), 1u);
    system.setStreamsMissing({a});
    engine->drainOnce();
    system.setStreamsMissing({});
    engine->drainOnce();
    // The microphone's server goes, and the new microphone tried after half a second runs.
    input.refuseStarts = true;
    ASSERT_TRUE(input.endInput());
    engine->drainOnce();
    input.refuseStarts = false;
    input.firstBuffers = {FakeAudioInput::planar({{}}, kMicAnchor + 500'000'000)};
    clock.advance(500ms);
    engine->drainOnce();
    ASSERT_EQ(logged("outage.over").size(), 1u);
    engine->stop();
  }
  EXPECT_EQ(logged("systrack.streamMissing").size(), 1u) << "the missing stream is logged all the same";
  EXPECT_EQ(told(degradations), (std::vector<std::string>{disk, outage, disk}));
}

// A sound server that goes away and comes back

TEST_F(CaptureEngineTest, ALostTrackIsReArmedWithBackOffAfterASilentGapWhileTheOutageIsTold) {
  const std::string outage = "The sound server stopped — reconnecting; this part of the meeting isn't being recorded";
  auto degradations = engine->degradations();
  engine->start(CaptureSourceKind::microphoneOnly{});
  const auto audio = engine->sessionInfo()->directory;
  feedMic(samplesFrom(0, 480));
  engine->drainOnce();

  // The server goes: what the ring held is written, the segment sealed, a new microphone
  // tried at once and the outage told in the same pass.
  feedMic(samplesFrom(480, 480));
  input.refuseStarts = true;
  ASSERT_TRUE(input.endInput());
  const int startsBefore = input.starts();
  engine->drainOnce();
  EXPECT_EQ(input.starts(), startsBefore + 1) << "the first try comes at once";
  EXPECT_EQ(degradations.next(), std::optional<std::optional<CaptureDegradation>>(CaptureDegradation{outage, false}));
  EXPECT_TRUE(std::filesystem::exists(audio / "track-mic-0000.caf")) << "what was written is sealed";

  // Then after 0.5 s, 1 s and every 2 s.
  struct Step {
    std::chrono::milliseconds advance;
    int tries;
  };
  int tries = 1;
  for (const Step step : {Step{400ms, 0}, Step{100ms, 1}, Step{900ms, 0}, Step{100ms, 1}, Step{1900ms, 0},
                          Step{100ms, 1}, Step{2000ms, 1}}) {
    clock.advance(step.advance);
    engine->drainOnce();
    tries += step.tries;
    EXPECT_EQ(input.starts(), startsBefore + tries) << "after " << step.advance.count() << " ms more";
  }

  // It comes back: the new microphone's anchor lies 2 s after the first, so the track holds
  // 2 s of audio and silence before the new audio, which starts a new segment.
  input.refuseStarts = false;
  input.firstBuffers = {FakeAudioInput::planar({{}}, kMicAnchor + 2'000'000'000)};
  clock.advance(2000ms);
  engine->drainOnce();
  EXPECT_EQ(degradations.next(), std::optional<std::optional<CaptureDegradation>>(std::optional<CaptureDegradation>()))
      << "the outage is over";
  EXPECT_EQ(input.lastRequestedRate(), 48000) << "the track keeps its rate";
  feedMic(samplesFrom(5000, 480));
  engine->drainOnce();
  engine->stop();

  std::vector<std::int16_t> expected = samplesFrom(0, 960);
  expected.resize(96000, 0);
  const auto after = samplesFrom(5000, 480);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(decodeTrack(audio, "mic"), expected);
  EXPECT_EQ(testing::sealedSegments(audio, "mic").size(), 2u);
  std::vector<std::uint64_t> anchors;
  for (const auto& line : journal(audio)) {
    if (line.value("event", "") == "anchor") anchors.push_back(line["hostTime"].get<std::uint64_t>());
  }
  EXPECT_EQ(anchors, (std::vector<std::uint64_t>{kMicAnchor, kMicAnchor + 2'000'000'000}));
  EXPECT_EQ(logged("track.lost"), std::vector<std::string>{"track.lost track=microphone"});
}

// A server that takes a new tap's start but answers slowly: the first new tap still
// starting after the loss is no outage yet (an output switch is none), but once one
// failed, the outage is told, however long that start took and though the next is already
// on its way.
TEST_F(CaptureEngineTest, AReJoinThatFailsAfterItsBackOffStillTellsTheOutage) {
  const std::string outage = "The sound server stopped — reconnecting; this part of the meeting isn't being recorded";
  testing::Gate gate;
  const std::shared_ptr<void> releasing(nullptr, [&](void*) { gate.release(); });
  system.setProcesses({playing(5, "com.example.app")});
  auto degradations = engine->degradations();
  engine->start(kApp);
  system.setStartHook([&] { gate.hold(); });
  system.failTapStarts(SystemAudioError(SystemAudioError::Kind::streamFailed, 3, "no stream"));
  ASSERT_TRUE(system.endTap());
  // The drain task's passes: the track is lost and a new tap sought at once, whose start
  // the server holds past the first back-off.
  ASSERT_TRUE(Parking::waitUntilIdle());
  clock.advance(RealCaptureEngine::kDrainInterval);
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(logged("track.lost"), std::vector<std::string>{"track.lost track=system"});
  clock.advance(600ms);
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_TRUE(logged("outage").empty()) << "a new tap still starting is no outage yet";

  gate.release();  // the start fails, 0.6 s after it began
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(system.starts().size(), 2u);
  // The pass that follows finds the next try due and starts it.
  clock.advance(1s);
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(system.starts().size(), 3u);
  ASSERT_EQ(logged("outage"), std::vector<std::string>{"outage mic=false sys=true"});
  EXPECT_EQ(degradations.next(), std::optional<std::optional<CaptureDegradation>>(CaptureDegradation{outage, false}));
  engine->stop();
}

// An outage told stands while it lasts, whatever the streams the application's tap cannot
// record do meanwhile; at its end, those still missing are told again, as the tap running
// then sees them.
TEST_F(CaptureEngineTest, AnOutageStandsOverMissingStreamsWhichAreToldAgainAtItsEnd) {
  const std::string outage = "The sound server stopped — reconnecting; this part of the meeting isn't being recorded";
  const std::string& missing = kStreamsMissing;
  const SystemAudioProcess a = playing(45, "com.example.app", 123);
  struct Row {
    const char* name;
    LiveTrack lost;
    std::vector<SystemAudioProcess> before;  // what the tap reports before the outage
    std::vector<SystemAudioProcess> during;  // from its first pass on (a lost tap's: what its new one reports)
    std::vector<std::string> published;
  };
  const Row rows[] = {
      {"recorded while the microphone is away", LiveTrack::microphone, {a}, {}, {missing, outage, kNone}},
      {"still missing when the microphone is back", LiveTrack::microphone, {a}, {a}, {missing, outage, missing}},
      {"missing from while the microphone is away", LiveTrack::microphone, {}, {a}, {outage, missing}},
      {"recorded by the tap that replaces a lost one", LiveTrack::system, {a}, {}, {missing, outage, kNone}},
      {"missed by the tap that replaces a lost one too", LiveTrack::system, {a}, {a}, {missing, outage, missing}},
  };
  // One pass of the drain task, once it waits for its next, and whatever the pass started.
  const auto pass = [&](std::chrono::milliseconds after) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    clock.advance(after);
    ASSERT_TRUE(Parking::waitUntilIdle());
  };
  system.setProcesses({a});
  std::size_t outages = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto degradations = engine->degradations();
    engine->start(kApp);
    system.setStreamsMissing(row.before);
    pass(RealCaptureEngine::kDrainInterval);
    // The track is lost and its first new recorder fails: the outage is told.
    if (row.lost == LiveTrack::microphone) {
      input.refuseStarts = true;
      ASSERT_TRUE(input.endInput());
    } else {
      system.failTapStarts(SystemAudioError(SystemAudioError::Kind::streamFailed, 3, "no stream"));
      ASSERT_TRUE(system.endTap());
    }
    pass(RealCaptureEngine::kDrainInterval);
    system.setStreamsMissing(row.during);
    pass(RealCaptureEngine::kDrainInterval);
    // After the back-off a new recorder starts and joins; the pass that finds every track
    // running ends the outage.
    input.refuseStarts = false;
    system.failTapStarts(std::nullopt);
    pass(500ms);
    pass(RealCaptureEngine::kDrainInterval);
    EXPECT_EQ(logged("outage.over").size(), ++outages) << "the outage is over before the stop";
    engine->stop();
    EXPECT_EQ(told(degradations), row.published);
  }
}

// Pause, resume, mute

TEST_F(CaptureEngineTest, PauseResumeAndMuteWriteTheirEventsOnlyDuringASession) {
  engine->pause();
  engine->resume();
  engine->setMuted(LiveTrack::microphone, true);
  engine->start(kMicOnly);
  const auto audio = engine->sessionInfo()->directory;
  engine->pause();
  engine->pause();
  engine->resume();
  engine->resume();
  engine->setMuted(LiveTrack::microphone, true);
  engine->setMuted(LiveTrack::microphone, true);
  engine->setMuted(LiveTrack::system, false);
  engine->setMuted(LiveTrack::system, true);
  engine->setMuted(LiveTrack::microphone, false);
  engine->setMuted(LiveTrack::system, false);
  engine->stop();
  engine->setMuted(LiveTrack::microphone, true);
  engine->pause();
  EXPECT_EQ(journalEvents(audio),
            (std::vector<std::string>{"capture", "pause", "pause", "resume", "resume", "mute-microphone", "mute-system",
                                      "unmute-microphone", "unmute-system", "anchor"}));
  const auto events = journal(audio);
  EXPECT_TRUE(events[1]["wallTime"].is_number());
  // A new session starts unmuted and unpaused.
  auto levels = engine->levels();
  engine->start(kMicOnly);
  feedMic(std::vector<std::int16_t>(480, -32768));
  engine->drainOnce();
  EXPECT_NEAR(levels.next().value().microphone, 1.0, 1e-4);
  engine->stop();
}

// Stop

TEST_F(CaptureEngineTest, StopWritesAFiveSecondBacklogWhole) {
  system.setProcesses({playing(1, "com.example.app")});
  engine->start(kApp);
  const auto audio = engine->sessionInfo()->directory;
  // 5 s at 48 kHz on each track, in the rings, with no pass since: far more than one pass takes.
  for (int second = 0; second < 5; ++second) {
    feedMic(samplesFrom(second * 48000, 48000));
    feedSys(samplesFrom(1000000 + second * 48000, 48000));
  }
  engine->stop();
  EXPECT_EQ(decodeTrack(audio, "mic"), samplesFrom(0, 240000));
  EXPECT_EQ(decodeTrack(audio, "sys"), samplesFrom(1000000, 240000));
  int records = 0;
  for (const auto& line : journal(audio)) records += line.contains("event") ? 0 : 1;
  EXPECT_EQ(records, 2);
  EXPECT_EQ(logged("stop").back(), "stop sysTrack=true micOverruns=0 sysOverruns=0 started=true");
}

// A fault in the stop (here the tap's, as it hands over its last audio) ends the stop all
// the same: what was written is sealed and returned, the session's streams end, the fault
// is logged, and the engine takes the next start.
TEST_F(CaptureEngineTest, AFaultInTheStopLeavesTheEngineUsable) {
  system.setProcesses({playing(5, "com.example.app")});
  engine->start(kApp);
  const auto first = engine->sessionInfo()->directory;
  auto degradations = engine->degradations();
  feedMic(samplesFrom(0, 480));
  feedSys(samplesFrom(0, 480));
  engine->drainOnce();
  system.setStopHook([] { throw std::runtime_error("the sound server failed"); });
  EXPECT_EQ(engine->stop(), first);
  EXPECT_EQ(logged("stop.failed").size(), 1u);
  EXPECT_EQ(decodeTrack(first, "mic"), samplesFrom(0, 480));
  EXPECT_EQ(decodeTrack(first, "sys"), samplesFrom(0, 480));
  EXPECT_FALSE(degradations.next()) << "the session's streams end";

  system.setStopHook(nullptr);
  engine->start(kApp);
  const auto second = engine->sessionInfo()->directory;
  ASSERT_NE(second, first);
  EXPECT_TRUE(system.tapRunning());
  feedMic(samplesFrom(0, 960));
  engine->drainOnce();
  EXPECT_EQ(engine->stop(), second);
  EXPECT_EQ(decodeTrack(second, "mic"), samplesFrom(0, 960));
  EXPECT_EQ(logged("stop.failed").size(), 1u);
}

// A system log that takes no message, as when memory runs out for a message's text: the
// one way a log call throws.
class ExhaustedSystemLog final : public SystemLog {
 public:
  bool isEnabled(const SystemLogChannel&, SystemLogType) const override { return true; }
  void log(const SystemLogChannel&, SystemLogType, std::string_view) override { throw std::bad_alloc(); }
  SignpostID makeSignpostID(const SystemLogChannel&) override { return {}; }
  void beginInterval(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}
  void endInterval(const SystemLogChannel&, std::string_view, SignpostID) override {}
  void emitEvent(const SystemLogChannel&, std::string_view, SignpostID, std::string_view) override {}
};

// A stop that meets a fault before its last passes (the tap fails as it hands over its
// last audio, or the microphone fails to stop before the tap's turn, and the log may fail
// too) still ends as a stop does: the tap is stopped once, and one the fault came before
// still hands over what the server held, more than its ring takes, while the engine
// empties the ring; what the rings hold is written after each track's anchor line, which
// no pass has written yet, the microphone's track ends with the silence its ring owes for
// what it refused, and the engine takes the next start.
TEST_F(CaptureEngineTest, AFaultInTheStopStillWritesWhatTheRingsHoldAndTheSilenceTheyOwe) {
  enum class Fails { tapStop, micStop };
  struct Row {
    const char* name;
    Fails fails;
    bool logFails;
  };
  const Row rows[] = {
      {"the tap's stop fails", Fails::tapStop, false},
      {"the tap's stop and every log call fail", Fails::tapStop, true},
      {"the microphone's stop fails", Fails::micStop, false},
      {"the microphone's stop and every log call fail", Fails::micStop, true},
  };
  constexpr std::int64_t kPiece = 16384;
  // The microphone's 2-MiB ring takes 64 pieces and owes the other 6 as silence.
  std::vector<std::int16_t> micExpected = samplesFrom(0, 64 * kPiece);
  micExpected.resize(70 * kPiece, 0);
  // What the server still holds when the tap stops: 50 s, more than the tap's ring takes
  // without a drain.
  constexpr std::int64_t kHeld = 50 * 48000;
  system.setProcesses({playing(5, "com.example.app")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    for (int piece = 0; piece < 70; ++piece) feedMic(samplesFrom(piece * kPiece, kPiece));
    // Untimed: the track's anchor is the latest its first sample can lie.
    ASSERT_TRUE(system.deliver(testing::floatsOf(samplesFrom(500, 960), 2), std::nullopt, kSysAnchor));
    // Timed where it follows those 960 samples (20 ms on), which keeps the anchor theirs.
    std::vector<std::vector<float>> held;
    for (std::int64_t at = 0; at < kHeld; at += 48000) {
      held.push_back(testing::floatsOf(samplesFrom(1460 + at, 48000), 2));
    }
    ASSERT_TRUE(system.deliverAtStop(std::move(held), kSysAnchor + 20'000'000));
    if (row.fails == Fails::tapStop) system.setStopHook([] { throw std::runtime_error("the sound server failed"); });
    input.failNextStop = row.fails == Fails::micStop;
    const std::size_t faults = logged("stop.failed").size();
    const int tapStops = system.stops();
    std::optional<std::filesystem::path> stopped;
    {
      ExhaustedSystemLog exhausted;
      std::optional<ScopedSystemLog> failingLog;
      if (row.logFails) failingLog.emplace(exhausted);
      ASSERT_NO_THROW(stopped = engine->stop());
    }
    system.setStopHook(nullptr);
    EXPECT_FALSE(input.failNextStop) << "the stop met the planted fault";
    EXPECT_EQ(stopped, audio);
    EXPECT_EQ(system.stops() - tapStops, 1) << "the tap is stopped once";
    EXPECT_EQ(testing::anchorTimes(audio),
              (std::map<std::string, std::vector<std::uint64_t>>{{"mic", {kMicAnchor}}, {"sys", {kSysAnchor}}}));
    const auto mic = decodeTrack(audio, "mic");
    EXPECT_EQ(mic.size(), micExpected.size());
    EXPECT_TRUE(mic == micExpected) << "the ring's audio, then the silence it owes";
    // A tap whose own stop failed hands over nothing of what the server held.
    const auto sys = decodeTrack(audio, "sys");
    const std::int64_t sysExpected = 960 + (row.fails == Fails::tapStop ? 0 : kHeld);
    EXPECT_EQ(sys.size(), static_cast<std::size_t>(sysExpected));
    EXPECT_TRUE(sys == samplesFrom(500, sysExpected)) << "what was delivered, then what the server held";
    EXPECT_EQ(logged("stop.failed").size(), faults + (row.logFails ? 0 : 1));

    // The engine takes the next start.
    engine->start(kMicOnly);
    const auto next = engine->sessionInfo()->directory;
    feedMic(samplesFrom(0, 480));
    engine->drainOnce();
    EXPECT_EQ(engine->stop(), next);
    EXPECT_EQ(decodeTrack(next, "mic"), samplesFrom(0, 480));
  }
}

TEST_F(CaptureEngineTest, StopWithoutASessionReturnsNothingAndEndsTheStreams) {
  auto first = engine->levels();
  auto second = engine->degradations();
  EXPECT_FALSE(engine->stop());
  EXPECT_EQ(logged("stop"), std::vector<std::string>{"stop sysTrack=false micOverruns=0 sysOverruns=0 started=false"});
  EXPECT_EQ(first.next(), (CaptureLevels{0, 0})) << "stop's own pass, on empty state";
  EXPECT_FALSE(first.next());
  EXPECT_FALSE(second.next());
  EXPECT_FALSE(engine->stop()) << "any number of times";

  // A session that captured nothing still returns its folder.
  engine->start(kMicOnly);
  const auto audio = engine->sessionInfo()->directory;
  EXPECT_EQ(engine->stop(), audio);
  EXPECT_TRUE(std::filesystem::is_directory(audio));
  EXPECT_TRUE(engine->sessionInfo()) << "the last session's facts stay";
}

// Streams

TEST_F(CaptureEngineTest, EverySubscriberGetsTheValuesPublishedAfterItSubscribed) {
  auto early = engine->levels();
  engine->start(kMicOnly);
  feedMic(std::vector<std::int16_t>(100, -32768));
  engine->drainOnce();
  auto late = engine->levels();
  {
    auto dropped = engine->levels();  // goes away at once
  }
  engine->drainOnce();
  EXPECT_NEAR(early.next().value().microphone, 1.0, 1e-4);
  EXPECT_EQ(early.next(), (CaptureLevels{0, 0}));
  EXPECT_EQ(late.next(), (CaptureLevels{0, 0})) << "only values after its subscription";
  engine->stop();
  for (auto* stream : {&early, &late}) {
    EXPECT_EQ(stream->next(), (CaptureLevels{0, 0})) << "stop's own pass";
    EXPECT_FALSE(stream->next());
  }

  // A stream read after stop waits for the next session.
  auto next = engine->levels();
  engine->start(kMicOnly);
  engine->drainOnce();
  EXPECT_TRUE(next.next());
  engine->stop();
  EXPECT_TRUE(next.next());
  EXPECT_FALSE(next.next());
}

TEST_F(CaptureEngineTest, TheDrainLoopRunsEveryTwoHundredMillisecondsAndEndsWithTheEngine) {
  const std::size_t before = Parking::taskCount();
  auto levels = engine->levels();
  engine->start(kMicOnly);
  EXPECT_EQ(Parking::taskCount(), before + 1);
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    clock.advance(RealCaptureEngine::kDrainInterval);
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(levels.next());

  // Dropped without stop: the loop ends, the streams finish.
  engine.reset();
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(Parking::taskCount(), before);
  EXPECT_FALSE(levels.next());
  EXPECT_FALSE(input.running());
}

}  // namespace
}  // namespace vorn
