// The capture engine against what a desktop's sound server does to it: where its anchors
// put a tone heard at a known instant, a server that dies and comes back, a default input
// that changes, and how soon the system track starts. On a private daemon, as a user would
// record; tones are measured in the decoded tracks.

#include <gtest/gtest.h>

#include <algorithm>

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
    // The microphone is the monitor of a sink nothing plays into but the test's tones.
    ASSERT_TRUE(testing::pactl({"load-module", "module-null-sink", "sink_name=quiet"}));
    ASSERT_TRUE(testing::pactl({"set-default-source", "quiet.monitor"}));
  }
  void TearDown() override {
    engine.reset();
    SegmentedTrackWriter::compressionQueue().waitUntilIdle();
    PulseAudioTest::TearDown();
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
      const double at = static_cast<double>(found.at(track).front()) + static_cast<double>(*index) / 48000 * 1e9;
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

}  // namespace
}  // namespace vorn
