// The system track between the tap and the files: a catch-up as long as the tap delivers
// at once, one handed over while the tap stops, and a ring that overflows all the same.
// What was played reaches the segment files whole, in place, or as silence of its exact
// length that is logged as dropped.

#include <gtest/gtest.h>

#include <sstream>

#include "CaptureEngineSupport.hpp"

namespace vorn {
namespace {

using testing::CaptureEngineTest;
using testing::decodeTrack;
using testing::samplesFrom;

const CaptureSourceKind kApp = CaptureSourceKind::microphoneAndApp{"com.example.app", "Example"};

// Where a track first differs from what it should hold; empty when it holds exactly that.
// Millions of samples are never printed.
std::string difference(const std::vector<std::int16_t>& track, const std::vector<std::int16_t>& expected) {
  std::size_t i = 0;
  while (i < track.size() && i < expected.size() && track[i] == expected[i]) ++i;
  if (i == track.size() && i == expected.size()) return "";
  std::ostringstream out;
  out << track.size() << " samples where " << expected.size() << " belong, first difference at sample " << i;
  if (i < track.size() && i < expected.size()) out << ": " << track[i] << " for " << expected[i];
  return out.str();
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class CaptureCatchUpTest : public CaptureEngineTest {
 protected:
  CaptureCatchUpTest() { system.setProcesses({{.objectID = 1, .pid = 300, .bundleID = "com.example.app"}}); }

  // One drain period of both tracks at their rates, or of the microphone alone while the
  // server holds the application's audio back.
  void period(double sysRate, bool sysDelivers) {
    feedMic(samplesFrom(mic, 9600));
    mic += 9600;
    if (sysDelivers) feedSystem(static_cast<std::int64_t>(sysRate / 5));
    engine->drainOnce();
  }
  void feedSystem(std::int64_t frames) {
    feedSys(samplesFrom(sys, frames));
    sys += frames;
  }

  std::int64_t mic = 0;  // samples fed so far
  std::int64_t sys = 0;
};

// The server held the application's audio for 30 s and hands it over in one go: the ring
// takes all of it, and the track is as long as the microphone's, every sample in place.
TEST_F(CaptureCatchUpTest, AThirtySecondCatchUpReachesTheFilesWholeAndInPlace) {
  for (const double rate : {48000.0, 96000.0}) {
    SCOPED_TRACE(rate);
    system.setFormat({rate, 2});
    mic = sys = 0;
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    for (int i = 0; i < 5; ++i) period(rate, true);
    for (int i = 0; i < 150; ++i) period(rate, false);
    feedSystem(static_cast<std::int64_t>(30 * rate));
    for (int i = 0; i < 10; ++i) period(rate, true);
    engine->stop();

    const auto micTrack = decodeTrack(audio, "mic");
    const auto sysTrack = decodeTrack(audio, "sys");
    EXPECT_EQ(difference(micTrack, samplesFrom(0, 33 * 48000)), "");
    EXPECT_EQ(difference(sysTrack, samplesFrom(0, static_cast<std::int64_t>(33 * rate))), "");
    EXPECT_EQ(sysTrack.size() / rate, micTrack.size() / 48000.0) << "seconds of each track";
    EXPECT_TRUE(logged("ring.overrun").empty());
    EXPECT_TRUE(logged("systrack.dropped").empty());
  }
}

// A tap that stops hands over what the server still held, while the engine keeps
// emptying the ring: more than the ring holds reaches the files whole, at the session's
// stop and when the track is lost, also when the server had held back all of the track.
TEST_F(CaptureCatchUpTest, ACatchUpHandedOverWhileTheTapStopsReachesTheFilesWhole) {
  struct Row {
    const char* name;
    bool trackLost;
    int secondsBefore;  // delivered before the stop
  };
  const Row rows[] = {{"stop", false, 1}, {"track lost", true, 1}, {"stop, nothing before", false, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    mic = sys = 0;
    const int callsBefore = system.whileStoppingCalls();
    const std::size_t lostBefore = logged("track.lost").size();
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    for (int i = 0; i < 5; ++i) period(48000, row.secondsBefore > 0);
    // 50 s in pieces of a second: more than the ring takes without a drain.
    std::vector<std::vector<float>> pieces;
    for (int second = 0; second < 50; ++second) {
      pieces.push_back(testing::floatsOf(samplesFrom(sys + second * 48000, 48000), 2));
    }
    sys += 50 * 48000;
    ASSERT_TRUE(system.deliverAtStop(std::move(pieces), kSysAnchor));
    if (row.trackLost) {
      ASSERT_TRUE(system.endTap());
      engine->drainOnce();
      EXPECT_EQ(logged("track.lost").size(), lostBefore + 1);
    }
    engine->stop();

    EXPECT_EQ(system.whileStoppingCalls() - callsBefore, 50);
    EXPECT_EQ(difference(decodeTrack(audio, "sys"), samplesFrom(0, (50 + row.secondsBefore) * 48000)), "");
    EXPECT_TRUE(logged("systrack.dropped").empty());
  }
}

// More than the ring holds, with no drain in between: the refused stretch becomes
// silence of its exact length, the audio after it lies where it was played, and the loss
// is logged with its size, whether the session goes on, stops, or loses the track while
// the silence is owed.
TEST_F(CaptureCatchUpTest, AnOverflowBecomesSilenceOfItsLengthAndIsLoggedAsDropped) {
  enum class Then { goesOn, stops, trackLost };
  struct Row {
    const char* name;
    LiveTrack track;
    Then then;
  };
  const Row rows[] = {
      {"system, going on", LiveTrack::system, Then::goesOn},
      {"system, stopped", LiveTrack::system, Then::stops},
      {"system, lost", LiveTrack::system, Then::trackLost},
      {"microphone, going on", LiveTrack::microphone, Then::goesOn},
      {"microphone, stopped", LiveTrack::microphone, Then::stops},
  };
  constexpr std::int64_t kLost = 100000;  // 2.083 s
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool isMic = row.track == LiveTrack::microphone;
    // The system ring holds the longest catch-up at 48 kHz (4 MiB), the microphone's 2 MiB.
    const std::int64_t held = isMic ? 1048576 : 2097152;
    const std::size_t droppedBefore = logged(isMic ? "mictrack.dropped" : "systrack.dropped").size();
    engine->start(kApp);
    const auto audio = engine->sessionInfo()->directory;
    auto feed = [&](std::int64_t first, std::int64_t count) {
      if (isMic) {
        feedMic(samplesFrom(first, count));
      } else {
        feedSys(samplesFrom(first, count));
      }
    };
    feed(0, held + kLost);
    std::vector<std::int16_t> expected = joined({samplesFrom(0, held), std::vector<std::int16_t>(kLost, 0)});
    if (row.then == Then::goesOn) {
      for (int i = 0; i < 40; ++i) engine->drainOnce();
      feed(held + kLost, 1000);
      engine->drainOnce();
      expected = joined({expected, samplesFrom(held + kLost, 1000)});
    } else if (row.then == Then::trackLost) {
      ASSERT_TRUE(system.endTap());
      engine->drainOnce();
    }
    engine->stop();

    EXPECT_EQ(difference(decodeTrack(audio, isMic ? "mic" : "sys"), expected), "");
    const auto dropped = logged(isMic ? "mictrack.dropped" : "systrack.dropped");
    EXPECT_EQ(dropped.size(), droppedBefore + 1);
    if (dropped.size() > droppedBefore) {
      EXPECT_EQ(dropped.back(), std::string(isMic ? "mictrack" : "systrack") + ".dropped frames=100000 seconds=2.083");
    }
  }
}

}  // namespace
}  // namespace vorn
