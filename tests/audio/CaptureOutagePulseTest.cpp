// The capture engine against what a desktop's sound server does to it: where its anchors
// put a tone heard at a known instant, a server that dies and comes back, a default input
// that changes, and how soon the system track starts. On a private daemon, as a user would
// record; tones are measured in the decoded tracks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "CaptureEngineSupport.hpp"
#include "PulseCaptureSupport.hpp"
#include "support/PulseAudioDaemon.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::decodeTrack;
using testing::Gathered;
using testing::journal;
using testing::seconds;

class CaptureOutagePulseTest : public testing::PulseAudioTest {
 protected:
  void SetUp() override {
    if (!testing::pacatInstalled()) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    PulseAudioTest::SetUp();
    if (IsSkipped()) return;
    folders.applicationSupport = temp / "support";
  }
  // The microphone is the monitor of a sink nothing plays into but the test's tones, also
  // after a restart.
  std::vector<std::string> daemonSetup() const override {
    return {"load-module module-null-sink sink_name=quiet", "set-default-source quiet.monitor"};
  }
  void TearDown() override {
    engine.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    PulseAudioTest::TearDown();
  }

  static double rateOf(const std::filesystem::path& audio, const std::string& track) {
    return AudioFileReader::system().open(testing::sealedSegments(audio, track).front())->processingFormat().sampleRate;
  }

  // The host times of each track's anchor lines, in order.
  static std::map<std::string, std::vector<std::uint64_t>> anchors(const std::filesystem::path& audio) {
    std::map<std::string, std::vector<std::uint64_t>> found;
    for (const auto& line : journal(audio)) {
      if (line.value("event", "") == "anchor") found[line["track"]].push_back(line["hostTime"].get<std::uint64_t>());
    }
    return found;
  }

  testing::TempFolder temp;
  FakeStandardFolders folders;
  ScopedStandardFolders scopedFolders{folders};
  std::shared_ptr<FakeUserDefaults> defaults = std::make_shared<FakeUserDefaults>();
  ScopedPrefsDefaults scopedDefaults{defaults};
  FakeLocale locale{"en_US"};
  ScopedLocale scopedLocale{locale};
  std::unique_ptr<RealCaptureEngine> engine = std::make_unique<RealCaptureEngine>(false);
};

// Each track's anchor says where its first sample lies on the host clock: a tone heard at
// a known instant is found in the track where anchor + index / rate says. 50 ms is what a
// listener would notice between two voices; a busy two-core machine delays callbacks, not
// the stream timing the anchors come from.
TEST_F(CaptureOutagePulseTest, AToneHeardAtAKnownInstantLiesWhereTheAnchorSays) {
  const int runs = std::getenv("VORN_ANCHOR_RUNS") ? std::atoi(std::getenv("VORN_ANCHOR_RUNS")) : 3;
  std::map<std::string, std::vector<double>> errors;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(run);
    testing::OnsetPlayer voice("quiet", 1000, "org.vorn.test.voice");
    testing::OnsetPlayer app("speakers", 1000, "com.example.a");
    auto capture = std::make_unique<RealCaptureEngine>(false);
    Gathered<LiveAudioChunk> live(capture->liveAudio());
    capture->start(CaptureSourceKind::microphoneAndSystem{});
    ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1.5; }));
    voice.startTone();
    app.startTone();
    const double now = seconds(live.values(), LiveTrack::microphone);
    ASSERT_TRUE(live.waitUntil([&](const auto& c) { return seconds(c, LiveTrack::microphone) >= now + 1; }));
    const auto audio = capture->stop();
    ASSERT_TRUE(audio);
    const auto found = anchors(*audio);
    for (const auto& [track, player] : {std::pair<std::string, testing::OnsetPlayer*>{"mic", &voice}, {"sys", &app}}) {
      ASSERT_EQ(found.count(track), 1u) << track;
      const auto samples = decodeTrack(*audio, track);
      const auto index = testing::onsetIndex(samples);
      ASSERT_TRUE(index) << track;
      const double at = static_cast<double>(found.at(track).front()) + static_cast<double>(*index) / rateOf(*audio, track) * 1e9;
      const double error = (at - static_cast<double>(player->onset())) / 1e6;
      errors[track].push_back(error);
      EXPECT_LT(std::abs(error), 50) << track << ": the tone lies " << error << " ms from where it was heard";
    }
  }
  for (auto& [track, values] : errors) {
    std::sort(values.begin(), values.end());
    std::printf("anchor error %s over %zu runs (ms): min %.1f median %.1f max %.1f\n", track.c_str(), values.size(),
                values.front(), values[values.size() / 2], values.back());
  }
}

// A server that dies mid-recording and comes back on the same socket: the user is told at
// once, both tracks record again in new segments, the gap is silence and what follows it
// lies at its true time. Tolerances: the degradation within 1 s (a pass every 200 ms and
// the first retry at once), both tracks back within 3 s of the restart (retries at most
// 2 s apart, and the applications reconnect first), the tone within 50 ms.
TEST_F(CaptureOutagePulseTest, AServerThatDiesAndComesBackIsRecordedAgainAfterASilentGap) {
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  testing::writeTone(temp / "a.raw", 3000, 0.25, 60);
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  auto a = testing::playTone(temp / "a.raw", "com.example.a");
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  Gathered<std::optional<CaptureDegradation>> degradations(engine->degradations());
  engine->start(CaptureSourceKind::microphoneAndSystem{});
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
  EXPECT_EQ(anchorsSeen, (std::map<std::string, int>{{"mic", 2}, {"sys", 2}})) << "a new anchor line for each track";

  const auto mic = decodeTrack(*audio, "mic");
  const double rate = rateOf(*audio, "mic");
  const auto found = anchors(*audio);
  const auto gapStart = static_cast<std::size_t>(firstRun["mic"]);
  const auto onset = testing::onsetIndex(std::vector<std::int16_t>(mic.begin() + static_cast<std::ptrdiff_t>(gapStart), mic.end()));
  ASSERT_TRUE(onset);
  const std::size_t at = gapStart + *onset;
  const double gap = (static_cast<double>(found.at("mic")[1]) - static_cast<double>(found.at("mic")[0])) / 1e9 -
                     static_cast<double>(gapStart) / rate;
  EXPECT_LT(testing::rms(mic, gapStart, static_cast<std::size_t>(std::max(gap, 0.0) * rate)), 1e-4) << "the gap is silence";
  const double error = (static_cast<double>(found.at("mic").front()) + static_cast<double>(at) / rate * 1e9 -
                        static_cast<double>(tone->onset())) / 1e6;
  EXPECT_LT(std::abs(error), 50) << "the tone lies " << error << " ms from where it was heard";
  std::printf("outage: told after %.3f s, both tracks back %.3f s after the restart, gap %.3f s, tone off by %.1f ms\n",
              told, back, gap, error);
  for (const auto& line : lines) std::printf("  %s\n", line.c_str());
}

// A server gone for good: the recording stops cleanly on the user's stop, keeps what was
// written and is as long as what was recorded.
TEST_F(CaptureOutagePulseTest, AServerGoneForGoodLeavesWhatWasRecorded) {
  testing::writeTone(temp / "voice.raw", 440, 0.5, 60);
  auto voice = testing::playTone(temp / "voice.raw", "org.vorn.test.voice", "quiet");
  Gathered<LiveAudioChunk> live(engine->liveAudio());
  Gathered<std::optional<CaptureDegradation>> degradations(engine->degradations());
  engine->start(CaptureSourceKind::microphoneAndSystem{});
  ASSERT_TRUE(live.waitUntil([](const auto& c) { return seconds(c, LiveTrack::microphone) >= 1.5; }));
  daemon().kill();
  ASSERT_TRUE(degradations.waitUntil([](const auto& v) { return !v.empty(); }));
  const double published = seconds(live.values(), LiveTrack::microphone);
  const auto audio = engine->stop();
  ASSERT_TRUE(audio);
  const auto mic = decodeTrack(*audio, "mic");
  EXPECT_NEAR(static_cast<double>(mic.size()) / rateOf(*audio, "mic"), published, 0.001)
      << "every second published is in the track";
  EXPECT_FALSE(decodeTrack(*audio, "sys").empty());
  for (const auto& entry : std::filesystem::directory_iterator(*audio)) {
    EXPECT_NE(entry.path().extension(), ".partial") << "sealed at the stop";
  }
}

}  // namespace
}  // namespace vorn
