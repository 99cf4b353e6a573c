// The capture engine on a private PulseAudio daemon, end to end: two `pacat` children play
// into its "speakers" as two applications, A a 1 kHz tone and B a 3 kHz tone, each of peak
// 0.25, and the microphone hears a 440 Hz tone of peak 0.5. What was recorded is decoded
// and measured. The classic failure of a Linux recorder is a system track that silently
// holds the microphone, or everything the machine plays: both are checked.
//
// The microphone is the monitor of a second null sink, "room", into which a third child
// plays the 440 Hz tone: the daemon's own sine source delivers its audio in blocks of up
// to two seconds, ahead of real time, so no other track could keep time with it.

#include <gtest/gtest.h>

#include "Audio/AudioSourceCatalog.hpp"
#include "CaptureEngineSupport.hpp"
#include "PulseCaptureSupport.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::decodeTrack;
using testing::Gathered;
using testing::seconds;
using testing::journal;
using testing::toneAmplitude;

constexpr const char* kA = "com.example.a";
constexpr const char* kB = "com.example.b";
constexpr const char* kVoice = "org.vorn.test.voice";

class CaptureEnginePulseTest : public testing::PulseAudioTest, protected testing::CaptureScopes {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    PulseAudioTest::SetUp();
    if (IsSkipped()) return;
    folders.data = temp / "support";
    testing::writeTone(temp / "a.raw", 1000, 0.25, 30);
    testing::writeTone(temp / "b.raw", 3000, 0.25, 30);
    testing::writeTone(temp / "voice.raw", 440, 0.5, 30);
    ASSERT_TRUE(testing::pactl({"load-module", "module-null-sink", "sink_name=room"}));
    voice = testing::playTone(temp / "voice.raw", kVoice, "room");
    ASSERT_TRUE(testing::pactl({"set-default-source", "room.monitor"}));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::ranges::any_of(AudioSourceCatalog::appsPlayingAudio(), [](const auto& app) { return app.bundleID == kVoice; })) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the voice never played";
      std::this_thread::yield();
    }
  }
  void TearDown() override {
    engine.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    PulseAudioTest::TearDown();
  }

  std::unique_ptr<ChildProcess> play(const char* application) {
    return testing::playTone(temp / (application == std::string(kA) ? "a.raw" : "b.raw"), application);
  }

  // Waits until `count` applications play into "speakers", as the catalogue lists them.
  std::vector<AudioSourceCatalog::AudioApp> awaitPlaying(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto apps = AudioSourceCatalog::appsPlayingAudio();
      std::erase_if(apps, [](const auto& app) { return app.bundleID == kVoice; });
      if (apps.size() >= count) return apps;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the players never played";
    return {};
  }

  bool waitForMic(Gathered<LiveAudioChunk>& live, double wanted) {
    return live.waitUntil([&](const auto& chunks) { return seconds(chunks, LiveTrack::microphone) >= wanted; });
  }

  // The folder holds sealed segments only, each track's records follow on without gaps,
  // and every segment decodes to its recorded length.
  static void expectWholeTracks(const std::filesystem::path& audio) {
    for (const auto& entry : std::filesystem::directory_iterator(audio)) {
      EXPECT_EQ(entry.path().extension(), entry.path().filename() == "manifest.jsonl" ? ".jsonl" : ".caf")
          << entry.path().filename();
    }
    std::map<std::string, std::int64_t> next;
    for (const auto& line : journal(audio)) {
      if (line.contains("event")) continue;
      const std::string track = line["track"];
      EXPECT_EQ(line["startSample"].get<std::int64_t>(), next[track]) << line.dump();
      next[track] += line["frames"].get<std::int64_t>();
      EXPECT_EQ(static_cast<std::int64_t>(testing::decodeFile(audio / line["file"].get<std::string>()).size()),
                line["frames"].get<std::int64_t>());
    }
  }

  std::unique_ptr<ChildProcess> voice;
  std::unique_ptr<RealCaptureEngine> engine = std::make_unique<RealCaptureEngine>();
};

TEST_F(CaptureEnginePulseTest, MicrophoneAndSystemRecordsTheMicrophoneAndEverythingPlayed) {
  auto a = play(kA);
  auto b = play(kB);
  awaitPlaying(2);
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  engine->start(CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(waitForMic(live, 4));
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);

  const std::string manifest = testing::readFile(*audio / "manifest.jsonl");
  EXPECT_EQ(manifest.substr(0, manifest.find('\n')),
            R"({"event":"capture","source":"microphoneAndSystem","echoCancellation":true,"privateListening":false})");
  int anchors = 0;
  for (const auto& line : journal(*audio)) anchors += line.value("event", "") == "anchor" ? 1 : 0;
  EXPECT_EQ(anchors, 2);
  expectWholeTracks(*audio);

  const auto mic = decodeTrack(*audio, "mic");
  const double micRate = testing::trackRate(*audio, "mic");
  ASSERT_GT(mic.size(), static_cast<std::size_t>(3.5 * micRate));
  const auto window = static_cast<std::size_t>(2 * micRate);
  const auto from = static_cast<std::size_t>(micRate);
  EXPECT_NEAR(testing::dominantFrequency(mic, micRate, 400, 480, from, window), 440, 4.4);
  EXPECT_NEAR(testing::decibels(testing::rms(mic, from, window)), -9.0, 0.5);

  const auto sys = decodeTrack(*audio, "sys");
  const double sysRate = testing::trackRate(*audio, "sys");
  const auto sysWindow = static_cast<std::size_t>(sysRate);
  const auto sysFrom = static_cast<std::size_t>(sysRate);
  ASSERT_GT(sys.size(), sysFrom + sysWindow);
  EXPECT_NEAR(toneAmplitude(sys, sysRate, 1000, sysFrom, sysWindow), 0.25, 0.025) << "A";
  EXPECT_NEAR(toneAmplitude(sys, sysRate, 3000, sysFrom, sysWindow), 0.25, 0.025) << "B";
  EXPECT_LT(toneAmplitude(sys, sysRate, 440, sysFrom, sysWindow), 0.0025) << "the microphone is not in it";
}

TEST_F(CaptureEnginePulseTest, MicrophoneAndAppRecordsThatApplicationAloneAndKeepsTimeWhileItIsGone) {
  auto a = play(kA);
  auto b = play(kB);
  awaitPlaying(2);
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  engine->start(CaptureSourceKind::microphoneAndApp{kA, "A"});
  EXPECT_TRUE(engine->sessionInfo()->systemTrackActive);
  EXPECT_FALSE(engine->startDegradation());
  ASSERT_TRUE(waitForMic(live, 2.5));

  // A goes away; once the microphone has grown a second, it comes back, and the recording
  // goes on until the microphone has grown another second and a half with A playing.
  a.reset();
  const double gone = seconds(live.values(), LiveTrack::microphone);
  ASSERT_TRUE(waitForMic(live, gone + 1));
  a = play(kA);
  awaitPlaying(2);
  ASSERT_TRUE(waitForMic(live, seconds(live.values(), LiveTrack::microphone) + 1.5));
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);
  expectWholeTracks(*audio);

  const auto mic = decodeTrack(*audio, "mic");
  const auto sys = decodeTrack(*audio, "sys");
  const double micRate = testing::trackRate(*audio, "mic");
  const double sysRate = testing::trackRate(*audio, "sys");
  const auto window = static_cast<std::size_t>(1.5 * sysRate);
  const auto from = static_cast<std::size_t>(0.5 * sysRate);
  const double tone = toneAmplitude(sys, sysRate, 1000, from, window);
  EXPECT_NEAR(testing::dominantFrequency(sys, sysRate, 950, 1050, from, window), 1000, 10);
  EXPECT_NEAR(testing::decibels(testing::rms(sys, from, window)), -15.1, 0.5);
  EXPECT_LT(toneAmplitude(sys, sysRate, 3000, from, window), tone / 100) << "B is not in A's track";
  EXPECT_LT(toneAmplitude(sys, sysRate, 440, from, window), tone / 100) << "the microphone is not in A's track";
  const auto micWindow = static_cast<std::size_t>(1.5 * micRate);
  const auto micFrom = static_cast<std::size_t>(0.5 * micRate);
  EXPECT_LT(toneAmplitude(mic, micRate, 1000, micFrom, micWindow),
            toneAmplitude(mic, micRate, 440, micFrom, micWindow) / 100)
      << "A is not in the microphone's track";

  // Lined up by their anchors, the two tracks end together: the gap in A is silence. A
  // track that lost A's absence would end more than a second early; the anchors and the
  // last delivery of each stream before the stop are only as exact as the scheduling of
  // a busy machine, a few tens of milliseconds.
  std::uint64_t micAnchor = 0, sysAnchor = 0;
  for (const auto& line : journal(*audio)) {
    if (line.value("event", "") != "anchor") continue;
    (line["track"] == "mic" ? micAnchor : sysAnchor) = line["hostTime"].get<std::uint64_t>();
  }
  ASSERT_NE(micAnchor, 0u);
  ASSERT_NE(sysAnchor, 0u);
  const double sysLate = (static_cast<double>(sysAnchor) - static_cast<double>(micAnchor)) / 1e9;
  const double micEnd = static_cast<double>(mic.size()) / micRate;
  const double sysEnd = sysLate + static_cast<double>(sys.size()) / sysRate;
  EXPECT_NEAR(sysEnd, micEnd, 0.25) << "mic " << mic.size() / micRate << " s, sys " << sys.size() / sysRate
                                    << " s, sys anchor " << sysLate << " s after the mic's";
  // The microphone had recorded `gone` seconds when A was stopped, and at least a second
  // more when it was started again: in between, A's track holds silence in its place.
  ASSERT_GT(gone + 0.9 - sysLate, 0.0);
  const auto silentFrom = static_cast<std::size_t>((gone + 0.4 - sysLate) * sysRate);
  const auto silentWindow = static_cast<std::size_t>(0.5 * sysRate);
  ASSERT_GT(sys.size(), silentFrom + silentWindow);
  EXPECT_LT(toneAmplitude(sys, sysRate, 1000, silentFrom, silentWindow), tone / 100)
      << "A's absence is kept as silence, " << gone << " s into the microphone's track";
  const auto back = static_cast<std::size_t>(sys.size() - static_cast<std::size_t>(0.7 * sysRate));
  EXPECT_NEAR(toneAmplitude(sys, sysRate, 1000, back, static_cast<std::size_t>(0.5 * sysRate)), 0.25, 0.025)
      << "A's new stream joined the track";
}

TEST_F(CaptureEnginePulseTest, AnApplicationThatStartsPlayingLaterIsArmedOnceItPlays) {
  auto b = play(kB);
  awaitPlaying(1);
  Gathered<std::optional<CaptureDegradation>> degradations(engine->degradations());
  engine->start(CaptureSourceKind::microphoneAndApp{kA, "A"});
  EXPECT_EQ(engine->startDegradation(),
            (CaptureDegradation{"com.example.a isn't producing audio yet — recording microphone only for now", false}));
  auto a = play(kA);
  const auto apps = awaitPlaying(2);
  ASSERT_TRUE(degradations.waitUntil([](const auto& values) { return !values.empty(); }));
  EXPECT_EQ(degradations.values().front(), std::nullopt) << "armed: the degradation is over";
  EXPECT_TRUE(engine->sessionInfo()->systemTrackActive);
  std::map<std::string, std::int32_t> pids;
  for (const auto& app : apps) pids[app.bundleID] = app.pid;
  EXPECT_EQ(pids, (std::map<std::string, std::int32_t>{{kA, a->pid()}, {kB, b->pid()}}));

  Gathered<LiveAudioChunk> live(engine->liveAudio());
  ASSERT_TRUE(live.waitUntil([](const auto& chunks) { return seconds(chunks, LiveTrack::system) >= 1; }));
  const auto audio = engine->stop();
  std::vector<std::string> events;
  for (const auto& line : journal(*audio)) {
    if (line.contains("event")) events.push_back(line["event"].get<std::string>() + (line.contains("track") ? "-" + line["track"].get<std::string>() : ""));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"capture", "anchor-mic", "sys-track-armed", "anchor-sys"}));
  const auto sys = decodeTrack(*audio, "sys");
  const double rate = testing::trackRate(*audio, "sys");
  EXPECT_NEAR(toneAmplitude(sys, rate, 1000, sys.size() / 2, sys.size() / 2), 0.25, 0.025);
}

TEST_F(CaptureEnginePulseTest, AServerThatDiesMidRecordingLeavesAFolderThatDecodes) {
  auto a = play(kA);
  awaitPlaying(1);
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  engine->start(CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(waitForMic(live, 1));
  daemon().kill();
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);
  expectWholeTracks(*audio);
  EXPECT_FALSE(decodeTrack(*audio, "mic").empty());
  EXPECT_FALSE(decodeTrack(*audio, "sys").empty());
}

}  // namespace
}  // namespace vorn
