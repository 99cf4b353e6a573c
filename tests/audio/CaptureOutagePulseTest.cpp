// The capture engine against what a desktop's sound server does to it: where its anchors
// put a tone heard at a known instant, a server that dies and comes back, a default input
// that changes, and how soon the system track starts. On a private daemon, as a user would
// record; tones are measured in the decoded tracks.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "Audio/AudioSourceCatalog.hpp"
#include "Engines/CaptureError.hpp"
#include "CaptureEngineSupport.hpp"
#include "PulseCaptureSupport.hpp"
#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "support/Environment.hpp"
#include "support/Sanitizers.hpp"
#include "support/SoundServerRelay.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::anchorTimes;
using testing::decodeTrack;
using testing::Gathered;
using testing::journal;
using testing::seconds;
using testing::trackRate;

class CaptureOutagePulseTest : public ::testing::TestWithParam<std::string>, protected testing::CaptureScopes {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    testing::startWithQuietMicrophone(server_, GetParam());
    if (!server_->running()) GTEST_SKIP() << server_->failure();
    ASSERT_TRUE(server_->awake()) << "the microphone's sink never delivered audio";
    folders.data = temp / "support";
  }
  void TearDown() override {
    engine.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    server_.reset();
  }
  testing::SoundServer& daemon() { return *server_; }
  // Whether the server's own stream timing is the truth the timing checks measure against.
  // PipeWire's PulseAudio service (0.3.65) reports playback and monitor timing that stray
  // by a tenth of a second and more from run to run, and sometimes plays a new stream's
  // first samples late: there the figures are printed, not held to 50 ms.
  bool timesExactly() const { return GetParam() == "PulseAudio"; }

  void start(RealCaptureEngine& capture, CaptureSourceKind kind) { testing::startCapture(capture, kind, GetParam()); }

  std::unique_ptr<RealCaptureEngine> engine = std::make_unique<RealCaptureEngine>(false);
  std::optional<testing::SoundServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Servers, CaptureOutagePulseTest, ::testing::Values("PulseAudio", "PipeWire"),
                         [](const auto& info) { return info.param; });

// Each track's anchor says where its first sample lies on the host clock: a tone heard at
// a known instant is found in the track where anchor + index / rate says. 50 ms is what a
// listener would notice between two voices; a busy two-core machine delays callbacks, not
// the stream timing the anchors come from.
TEST_P(CaptureOutagePulseTest, AToneHeardAtAKnownInstantLiesWhereTheAnchorSays) {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the tone must lie within 50 ms of where it was heard");
  const int runs = std::getenv("VORN_ANCHOR_RUNS") ? std::atoi(std::getenv("VORN_ANCHOR_RUNS")) : 3;
  std::map<std::string, std::vector<double>> errors;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    testing::OnsetPlayer voice("quiet", 1000, "org.vorn.test.voice");
    testing::OnsetPlayer app("speakers", 1000, "com.example.a");
    auto capture = std::make_unique<RealCaptureEngine>(false);
    Gathered<LiveAudioChunk> live(capture->liveAudio());
    // PipeWire's figures are printed, not held; a run its loaded service stalls (the next
    // test says how) has none.
    try {
      start(*capture, CaptureSourceKind::microphoneAndSystem{});
    } catch (const CaptureError&) {
      if (timesExactly()) throw;
      std::printf("PipeWire: run %d: the microphone stayed silent\n", run);
      continue;
    }
    if (!live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1.5; })) {
      ASSERT_FALSE(timesExactly()) << "the microphone records";
      std::printf("PipeWire: run %d: the microphone stalled\n", run);
      continue;
    }
    voice.startTone();
    app.startTone();
    const double now = seconds(live.values(), LiveTrack::microphone);
    if (!live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= now + 1; })) {
      ASSERT_FALSE(timesExactly()) << "the microphone records on";
      std::printf("PipeWire: run %d: the microphone stalled\n", run);
      continue;
    }
    const auto audio = capture->stop();
    ASSERT_TRUE(audio);
    const auto found = anchorTimes(*audio);
    for (const auto& [track, player] : {std::pair<std::string, testing::OnsetPlayer*>{"mic", &voice}, {"sys", &app}}) {
      if (timesExactly()) {
        ASSERT_EQ(found.count(track), 1u) << track;
      }
      if (!timesExactly() && !found.count(track)) continue;
      const auto samples = decodeTrack(*audio, track);
      const auto index = testing::onsetIndex(samples);
      if (!timesExactly() && !index) continue;
      ASSERT_TRUE(index) << track << ": no tone in " << samples.size() << " samples, loudest "
                         << (samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end()));
      const double at = static_cast<double>(found.at(track).front()) + static_cast<double>(*index) / trackRate(*audio, track) * 1e9;
      const double error = (at - static_cast<double>(player->onset())) / 1e6;
      errors[track].push_back(error);
      if (timesExactly()) {
        EXPECT_LT(std::abs(error), 50) << track << ": the tone lies " << error << " ms from where it was heard";
      }
    }
  }
  for (auto& [track, values] : errors) {
    std::sort(values.begin(), values.end());
    std::printf("anchor error on %s, %s over %zu runs (ms): min %.1f median %.1f max %.1f\n", GetParam().c_str(),
                track.c_str(), values.size(),
                values.front(), values[values.size() / 2], values.back());
  }
}

// Both tracks hear the same sound: the microphone is the monitor of the output an
// application plays into, the system track that output (or that application's streams
// alone). Placed by their anchors, the tone's onset lies at the same instant in both,
// within 50 ms. Unlike the test above, this truth needs no timing the server reports.
// The onset against the playback stream's timing is printed beside it, and held to 50 ms
// where that timing is exact. On PipeWire (0.3.65) the runs are measured and printed, not
// held: its loaded service stalls its graph now and then, so a stream that began before a
// stall counts seconds fewer samples than the clock ran (the tracks 2.2 s apart once, on
// two busy cores), a new stream stays silent, or one application's streams reach the tap
// up to 0.7 s before they play.
TEST_P(CaptureOutagePulseTest, BothTracksPlaceTheSameSoundAtTheSameInstant) {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("both tracks must place the sound within 50 ms of each other");
  ASSERT_TRUE(testing::pactl({"set-default-source", "speakers.monitor"}));
  ASSERT_TRUE(testing::awaitFirstAudio("speakers.monitor"));
  const int runs = std::getenv("VORN_ANCHOR_RUNS") ? std::atoi(std::getenv("VORN_ANCHOR_RUNS")) : 2;
  std::map<std::string, std::vector<double>> apart, errors;
  for (const bool oneApplication : {false, true}) {
    const std::string mode = oneApplication ? "one application" : "system";
    for (int run = 0; run < runs; ++run) {
      SCOPED_TRACE(mode + " " + std::to_string(run));
      testing::OnsetPlayer app("speakers", 1000, "com.example.a");
      auto capture = std::make_unique<RealCaptureEngine>(false);
      Gathered<LiveAudioChunk> live(capture->liveAudio());
      const bool held = timesExactly();
      try {
        if (oneApplication) {
          start(*capture, CaptureSourceKind::microphoneAndApp{"com.example.a", "A"});
          ASSERT_TRUE(capture->sessionInfo()->systemTrackActive);
        } else {
          start(*capture, CaptureSourceKind::microphoneAndSystem{});
        }
      } catch (const CaptureError&) {
        if (held) throw;
        std::printf("PipeWire: %s run %d: the microphone stayed silent\n", mode.c_str(), run);
        continue;
      }
      const bool heard = live.waitUntil([](const auto& c) {
        return seconds(c, LiveTrack::microphone) >= 1.5 && seconds(c, LiveTrack::system) >= 1;
      });
      if (!heard) {
        ASSERT_FALSE(held) << "both tracks record";
        std::printf("PipeWire: %s run %d: a track stayed silent\n", mode.c_str(), run);
        continue;
      }
      app.startTone();
      const double now = seconds(live.values(), LiveTrack::microphone);
      if (!live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= now + 1; })) {
        ASSERT_FALSE(held) << "the microphone records on";
        std::printf("PipeWire: %s run %d: the microphone stalled\n", mode.c_str(), run);
        continue;
      }
      const auto audio = capture->stop();
      ASSERT_TRUE(audio);
      const auto found = anchorTimes(*audio);
      std::map<std::string, double> placed;
      for (const std::string track : {"mic", "sys"}) {
        if (!held && !found.count(track)) continue;
        ASSERT_EQ(found.count(track), 1u) << track;
        const auto samples = decodeTrack(*audio, track);
        const auto index = testing::onsetIndex(samples);
        if (!held && !index) {
          std::printf("PipeWire: no tone in %s's %zu samples\n", track.c_str(), samples.size());
          continue;
        }
        ASSERT_TRUE(index) << track << ": no tone in " << samples.size() << " samples";
        placed[track] = static_cast<double>(found.at(track).front()) +
                        static_cast<double>(*index) / trackRate(*audio, track) * 1e9;
        errors[mode + ", " + track].push_back((placed[track] - static_cast<double>(app.onset())) / 1e6);
      }
      if (placed.size() < 2) continue;
      const double difference = (placed["sys"] - placed["mic"]) / 1e6;
      apart[mode].push_back(difference);
      if (!held) continue;
      EXPECT_LT(std::abs(difference), 50) << "the system track places the tone " << difference
                                          << " ms after the microphone";
      EXPECT_LT(std::abs(errors[mode + ", sys"].back()), 50);
      EXPECT_LT(std::abs(errors[mode + ", mic"].back()), 50);
    }
  }
  const auto print = [&](const std::string& what, std::map<std::string, std::vector<double>>& figures) {
    for (auto& [name, values] : figures) {
      std::sort(values.begin(), values.end());
      std::printf("%s on %s, %s over %zu runs (ms): min %.1f median %.1f max %.1f\n", what.c_str(),
                  GetParam().c_str(), name.c_str(), values.size(), values.front(), values[values.size() / 2],
                  values.back());
    }
  };
  print("system track after the microphone", apart);
  print("onset against the playback's timing", errors);
}

// A recording stopped before its tracks' own timing has settled (a second of audio):
// whatever each track captured lies after an anchor line, the latest its first sample can
// lie by the sample count, which is between the start and the stop.
TEST_P(CaptureOutagePulseTest, ARecordingStoppedAtOnceAnchorsEveryTrackBeforeItsAudio) {
  testing::OnsetPlayer app("speakers", 1000, "com.example.a");
  const std::uint64_t started = HostClock::current().now();
  start(*engine, CaptureSourceKind::microphoneAndSystem{});
  const auto audio = engine->stop();
  const std::uint64_t stopped = HostClock::current().now();
  ASSERT_TRUE(audio);
  std::map<std::string, std::uint64_t> anchored;
  for (const auto& line : journal(*audio)) {
    std::printf("  %s\n", line.dump().c_str());
    if (!line.contains("track")) continue;
    const std::string track = line["track"];
    if (line.value("event", "") == "anchor") {
      anchored.emplace(track, line["hostTime"].get<std::uint64_t>());
    } else if (!line.contains("event")) {
      ASSERT_TRUE(anchored.count(track)) << track << "'s audio comes before its anchor line: " << line.dump();
    }
  }
  ASSERT_TRUE(anchored.count("mic")) << "the microphone delivered before the start returned";
  for (const auto& [track, at] : anchored) {
    EXPECT_GT(at, started - 500'000'000) << track;
    EXPECT_LT(at, stopped) << track;
  }
}

// A server that dies mid-recording and comes back on the same socket: the user is told at
// once, both tracks record again in new segments, the gap is silence and what follows it
// lies at its true time. Tolerances: the degradation within 1 s (a pass every 200 ms and
// the first retry at once), both tracks back within 3 s of the restart (retries at most
// 2 s apart, and the applications reconnect first), the tone within 50 ms.
TEST_P(CaptureOutagePulseTest, AServerThatDiesAndComesBackIsRecordedAgainAfterASilentGap) {
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  testing::writeTone(temp / "a.raw", 3000, 0.25, 60);
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  auto a = testing::playTone(temp / "a.raw", "com.example.a");
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  Gathered<std::optional<CaptureDegradation>> degradations(engine->degradations());
  start(*engine, CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 2; }));

  const std::uint64_t killed = HostClock::current().now();
  daemon().kill();
  voice.reset();
  a.reset();
  ASSERT_TRUE(degradations.waitUntil([](const auto& v) { return !v.empty(); }));
  const double told = static_cast<double>(HostClock::current().now() - killed) / 1e9;
  EXPECT_LT(told, 1.0) << "the outage is told at once";
  EXPECT_EQ(degradations.values().front(),
            (CaptureDegradation{"The sound server stopped — reconnecting; this part of the meeting isn't being recorded",
                                false}));

  ASSERT_TRUE(daemon().restart()) << daemon().failure();
  const std::uint64_t restarted = HostClock::current().now();
  std::optional<testing::OnsetPlayer> tone;
  tone.emplace("quiet", 1000, "org.vorn.test.voice");
  a = testing::playTone(temp / "a.raw", "com.example.a");
  ASSERT_TRUE(degradations.waitUntil([](const auto& v) { return v.size() >= 2; }));
  const double back = static_cast<double>(HostClock::current().now() - restarted) / 1e9;
  EXPECT_EQ(degradations.values()[1], std::nullopt) << "cleared once both tracks run again";
  EXPECT_LT(back, 3.0) << "both tracks record again within 3 s";

  // A tone heard at a known instant after the gap lies at its true time in the track.
  const double recorded = seconds(live.values(), LiveTrack::microphone);
  ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= recorded + 0.5; }));
  tone->startTone();
  const double toned = seconds(live.values(), LiveTrack::microphone);
  ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= toned + 1; }));
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);

  // Every segment decodes to its recorded length, each track's records follow on.
  std::map<std::string, std::int64_t> next;
  std::map<std::string, std::int64_t> firstRun;  // frames of each track before its second anchor
  std::map<std::string, int> anchorsSeen;
  std::vector<std::string> lines;
  for (const auto& line : journal(*audio)) {
    lines.push_back(line.dump());
    if (line.value("event", "") == "anchor") ++anchorsSeen[line["track"]];
    if (line.contains("event")) continue;
    const std::string track = line["track"];
    EXPECT_EQ(line["startSample"].get<std::int64_t>(), next[track]) << line.dump();
    next[track] += line["frames"].get<std::int64_t>();
    if (anchorsSeen[track] == 1) firstRun[track] = next[track];
    EXPECT_EQ(static_cast<std::int64_t>(testing::decodeFile(*audio / line["file"].get<std::string>()).size()),
              line["frames"].get<std::int64_t>());
  }
  // A new anchor line for each track once the server is back; more when the recording
  // reconnected before the server had its devices and defaults back, and then followed
  // them: the private PipeWire gets its sinks and defaults from commands run once it
  // answers, which leaves a busy machine time in between (PulseAudio loads them at start).
  EXPECT_GE(anchorsSeen["mic"], 2) << "a new anchor line for the microphone";
  EXPECT_GE(anchorsSeen["sys"], 2) << "a new anchor line for the system audio";
  if (GetParam() == "PulseAudio") {
    EXPECT_EQ(anchorsSeen, (std::map<std::string, int>{{"mic", 2}, {"sys", 2}})) << "one new anchor line for each track";
  }

  const auto mic = decodeTrack(*audio, "mic");
  const double rate = trackRate(*audio, "mic");
  const auto found = anchorTimes(*audio);
  const auto gapStart = static_cast<std::size_t>(firstRun["mic"]);
  const double gap = (static_cast<double>(found.at("mic")[1]) - static_cast<double>(found.at("mic")[0])) / 1e9 -
                     static_cast<double>(gapStart) / rate;
  EXPECT_LT(testing::rms(mic, gapStart, static_cast<std::size_t>(std::max(gap, 0.0) * rate)), 1e-4) << "the gap is silence";
  const auto onset = testing::onsetIndex(std::vector<std::int16_t>(mic.begin() + static_cast<std::ptrdiff_t>(gapStart), mic.end()));
  if (timesExactly()) {
    ASSERT_TRUE(onset);
  }
  double error = NAN;
  if (onset) {
    const std::size_t at = gapStart + *onset;
    error = (static_cast<double>(found.at("mic").front()) + static_cast<double>(at) / rate * 1e9 -
             static_cast<double>(tone->onset())) / 1e6;
    if (timesExactly()) {
      EXPECT_LT(std::abs(error), 50) << "the tone lies " << error << " ms from where it was heard";
    }
  }
  std::printf("outage on %s: told after %.3f s, both tracks back %.3f s after the restart, gap %.3f s, tone off by %.1f ms\n",
              GetParam().c_str(), told, back, gap, error);
  for (const auto& line : lines) std::printf("  %s\n", line.c_str());
}

// A server gone for good: the recording stops cleanly on the user's stop, keeps what was
// written and is as long as what was recorded.
TEST_P(CaptureOutagePulseTest, AServerGoneForGoodLeavesWhatWasRecorded) {
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  Gathered<std::optional<CaptureDegradation>> degradations(engine->degradations());
  start(*engine, CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1.5; }));
  daemon().kill();
  ASSERT_TRUE(degradations.waitUntil([](const auto& v) { return !v.empty(); }));
  const double published = seconds(live.values(), LiveTrack::microphone);
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);
  const auto mic = decodeTrack(*audio, "mic");
  EXPECT_NEAR(static_cast<double>(mic.size()) / trackRate(*audio, "mic"), published, 0.001)
      << "every second published is in the track";
  EXPECT_FALSE(decodeTrack(*audio, "sys").empty());
  for (const auto& entry : std::filesystem::directory_iterator(*audio)) {
    EXPECT_NE(entry.path().extension(), ".partial") << "sealed at the stop";
  }
}

// Runs `pactl` with `arguments`; what it printed, or none when it failed.
std::optional<std::string> pactlOutput(std::vector<std::string> arguments) {
  auto output = std::make_shared<std::string>();
  auto child = ChildProcessLauncher::system().launch({.executable = "/usr/bin/pactl",
                                                      .arguments = std::move(arguments),
                                                      .onOutput = [output](std::string_view bytes) { output->append(bytes); },
                                                      .onExit = {}});
  if (child->waitUntilExit() != ChildProcessExit{ChildProcessExit::Reason::exit, 0}) return std::nullopt;
  return *output;
}

// The microphone follows the default input: its device removed, it records the default
// the server falls back to; a new default chosen, it records that one.
TEST_P(CaptureOutagePulseTest, TheMicrophoneFollowsTheDefaultInput) {
  const auto desk = pactlOutput({"load-module", "module-null-sink", "sink_name=desk"});
  ASSERT_TRUE(desk);
  ASSERT_TRUE(testing::pactl({"set-default-source", "desk.monitor"}));
  // The new sink is awake before the microphone starts on its monitor, as a device in use is.
  ASSERT_TRUE(testing::awaitFirstAudio("desk.monitor"));
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  start(*engine, CaptureSourceKind::microphoneOnly{});
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1; }));

  // The headset is plugged in and awake before the desk microphone goes: a fresh null
  // sink's monitor may take seconds to deliver its first audio on a loaded machine.
  ASSERT_TRUE(pactlOutput({"load-module", "module-null-sink", "sink_name=headset"}));
  ASSERT_TRUE(testing::awaitFirstAudio("headset.monitor"));
  ASSERT_TRUE(testing::pactl({"unload-module", desk->substr(0, desk->find_first_of("\r\n"))}));
  ASSERT_TRUE(testing::pactl({"set-default-source", "headset.monitor"}));
  testing::OnsetPlayer headset("headset", 1000, "org.vorn.test.voice");
  headset.startTone();
  // However long a loaded server takes to tell of the new default and open it, the live
  // audio comes to carry the headset's tone; a second more of it, then the stop.
  const auto hearsTheHeadset = [](const std::vector<LiveAudioChunk>& chunks) {
    std::vector<std::int16_t> latest;
    double rate = 0;
    for (auto chunk = chunks.rbegin(); chunk != chunks.rend() && latest.size() < 2048; ++chunk) {
      if (chunk->track != LiveTrack::microphone) continue;
      latest.insert(latest.begin(), chunk->samples.begin(), chunk->samples.end());
      rate = chunk->sampleRate;
    }
    return rate > 0 && testing::toneAmplitude(latest, rate, 1000, 0, latest.size()) > 0.1;
  };
  ASSERT_TRUE(live.waitUntil(hearsTheHeadset)) << "the microphone never recorded the new default input";
  const double now = seconds(live.values(), LiveTrack::microphone);
  ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= now + 1; }));
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);
  const auto mic = decodeTrack(*audio, "mic");
  const double rate = trackRate(*audio, "mic");
  const auto last = static_cast<std::size_t>(0.5 * rate);
  ASSERT_GT(mic.size(), last);
  EXPECT_GT(testing::toneAmplitude(mic, rate, 1000, mic.size() - last, last), 0.1)
      << "the new default input is recorded";
  EXPECT_GE(anchorTimes(*audio).at("mic").size(), 2u) << "a new anchor line where the new input began";
}

// The system track begins soon after start: its first sample's time against the moment
// start was called, beside what the server itself takes to deliver a monitor's first
// samples to a plain client (parec, low latency) started at the same moment. 0.3 s on top
// of the server's own time is the tolerance: the tap starts beside the microphone, so the
// only cost of ours is making its streams.
TEST_P(CaptureOutagePulseTest, TheSystemTrackBeginsPromptly) {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("the system track must begin within 0.3 s of the server's own first audio");
  // An application plays, as in a meeting: the output runs before the recording starts.
  testing::writeTone(temp / "a.raw", 1000, 0.25, 60);
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  auto a = testing::playTone(temp / "a.raw", "com.example.a");
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::ranges::any_of(AudioSourceCatalog::appsPlayingAudio(), [](const auto& app) { return app.bundleID == "com.example.a"; })) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the application never played";
    std::this_thread::yield();
  }
  const std::uint64_t asked = HostClock::current().now();
  std::atomic<std::uint64_t> firstBytes{0};
  auto parec = ChildProcessLauncher::system().launch(
      {.executable = "/usr/bin/parec",
       .arguments = {"--raw", "--latency-msec=20", "--device=speakers.monitor"},
       .onOutput = [&](std::string_view) {
         std::uint64_t expected = 0;
         firstBytes.compare_exchange_strong(expected, HostClock::current().now());
       },
       .onExit = {}});
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  const std::uint64_t started = HostClock::current().now();
  start(*engine, CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1.5; }));
  const auto audio = engine->stop();
  parec.reset();
  ASSERT_TRUE(audio);
  const auto found = anchorTimes(*audio);
  if (timesExactly()) {
    ASSERT_TRUE(found.count("sys"));
  }
  const double ours =
      found.count("sys") ? (static_cast<double>(found.at("sys").front()) - static_cast<double>(started)) / 1e9 : NAN;
  const double server = firstBytes ? static_cast<double>(firstBytes - asked) / 1e9 : -1;
  std::printf("on %s the system track begins %.3f s after start; parec's first samples after %.3f s\n",
              GetParam().c_str(), ours, server);
  // What is ours: the server itself needs a while to deliver a monitor's first samples
  // (PulseAudio's null sink up to two seconds); the track must not begin much after that.
  if (timesExactly() && server > 0) {
    EXPECT_LT(ours - server, 0.3);
  }
}

// The recording stops just as the server stops answering the process (what it sends still
// comes: the events, the audio) and one of the application's streams ends, so the tap is
// looking at the streams when the stop is asked: the stop ends that look at once, and its
// own look at the streams waits for the server no longer than a quarter second, so the
// stop ends within half a second of what the streams still owe. What a stream still owes
// is what the server holds of it at the stop, which a listener of the test's own (its own
// monitor of one of the streams, on a connection straight to the server) sees as a wait
// for audio, between audio it heard: it must hear the stream before the stop, while the
// stop runs and after it, or its wait would be the stop's own length whatever the stop
// did. The streams play through a 200-ms buffer, and the tap's sum runs a margin
// behind. Fifteen streams, so that on PipeWire each is recorded on a connection of its
// own as the listener's is: recordings that share one are starved by the server at times,
// which no listener of its own can see. On PipeWire alone: PulseAudio's tap records on the
// one connection it opened at its start, so its looks open none, and through the test's
// relay PulseAudio hands a process recording this many streams no first audio of its
// microphone.
class CaptureStopPulseTest : public CaptureOutagePulseTest {};

INSTANTIATE_TEST_SUITE_P(Servers, CaptureStopPulseTest, ::testing::Values("PipeWire"),
                         [](const auto& info) { return info.param; });

TEST_P(CaptureStopPulseTest, AStopEndsWithinWhatTheStreamsOweWhenTheServerStopsAnswering) {
  const std::string address = std::getenv("PULSE_SERVER");
  testing::writeTone(temp / "a.raw", 1000, 0.25, 60);
  std::vector<std::unique_ptr<ChildProcess>> tabs;
  for (int i = 0; i < 15; ++i) tabs.push_back(testing::playTone(temp / "a.raw", "com.example.a", "speakers", address));
  std::optional<std::uint32_t> listened;
  std::size_t listed = 0;
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s; listed < tabs.size();) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the application's streams never played";
    listed = 0;
    for (const auto& process : SystemAudio::system().audioProcesses()) {
      if (process.bundleID != "com.example.a" || !process.isRunningOutput) continue;
      ++listed;
      if (process.pid == tabs.front()->pid()) listened = process.objectID;
    }
  }
  ASSERT_TRUE(listened);
  // The listener, made before the process's connections go through the relay.
  std::mutex mutex;
  std::condition_variable heard;
  std::vector<std::uint64_t> deliveries;
  pulse::Connection listening("listener");
  pulse::Stream::Options options;
  options.monitorSinkInput = *listened;
  options.fragmentFrames = 1024;
  auto listener = pulse::Stream::record(listening, options, [&](const float*, std::size_t, const auto&) {
    {
      std::lock_guard lock(mutex);
      deliveries.push_back(HostClock::current().now());
    }
    heard.notify_all();
  });
  // Whether the listener hears the stream within 20 s after `moment`.
  const auto hearsAfter = [&](std::uint64_t moment) {
    std::unique_lock lock(mutex);
    return heard.wait_for(lock, 20s, [&] { return !deliveries.empty() && deliveries.back() > moment; });
  };

  testing::SoundServerRelay relay(address.substr(std::strlen("unix:")), temp.path());
  testing::ScopedEnvironmentVariable relayed("PULSE_SERVER", relay.address());
  testing::ScopedEnvironmentVariable config("PULSE_CLIENTCONFIG", relay.clientConfig().string());
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  start(*engine, CaptureSourceKind::microphoneAndApp{"com.example.a", "A"});
  const auto recordings = [] {
    return std::ranges::count_if(pulse::Connection::shared().sourceOutputs(),
                                 [](const auto& output) { return output.name == "vorn-capture-tap"; });
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s; recordings() < 16;) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the tap never recorded every stream";
  }
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::system) >= 1; }));

  relay.holdRequests(true);
  tabs.back().reset();
  const auto playing = [&](std::size_t streams) {
    const auto shown = testing::pactlOutput({"--server=" + address, "list", "short", "sink-inputs"});
    return shown && static_cast<std::size_t>(std::count(shown->begin(), shown->end(), '\n')) == streams;
  };
  for (const auto giveUp = std::chrono::steady_clock::now() + 20s; !playing(14);) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "the stream never ended";
  }

  ASSERT_TRUE(hearsAfter(0)) << "the listener never heard the stream";
  const std::uint64_t asked = HostClock::current().now();
  const auto audio = engine->stop();
  const std::uint64_t ended = HostClock::current().now();
  ASSERT_TRUE(audio);
  ASSERT_TRUE(hearsAfter(ended)) << "the listener heard nothing after the stop";
  listener.reset();
  // How long the server held the stream back while the stop ran: the listener's longest
  // wait for audio between the stop's request and its end. A stop that waits for anything
  // else finds the listener's audio coming every few tens of milliseconds.
  std::uint64_t longest = 0;
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(std::ranges::any_of(deliveries, [&](std::uint64_t at) { return at > asked && at < ended; }))
        << "the listener heard nothing while the stop ran";
    // Heard before the stop and after it: every wait lies between two pieces of audio.
    std::uint64_t last = 0;
    for (const std::uint64_t at : deliveries) {
      if (last != 0 && at > asked && last < ended) {
        longest = std::max(longest, std::min(at, ended) - std::max(last, asked));
      }
      last = at;
    }
  }
  const double took = static_cast<double>(ended - asked) / 1e9;
  const double held = static_cast<double>(longest) / 1e9;
  std::printf("on %s the stop took %.3f s while the server did not answer; the listener waited %.3f s\n",
              GetParam().c_str(), took, held);
  // The stop's length is a bound on real time, which a program that a sanitizer slows
  // several fold cannot hold (the server runs at full speed); the rest holds there too.
  if (!testing::kBuiltWithSanitizer) {
    EXPECT_LT(took, held + 0.2 + 0.1 + 0.5) << "what the server held, the player's buffer, the tap's margin and half a second";
  }
}

}  // namespace
}  // namespace vorn
