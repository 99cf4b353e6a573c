// Detection against a real sound server: a private PulseAudio daemon, with children that
// record from its "mic" or play into its "speakers" the way a conferencing client would.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "DetectionTestSupport.hpp"
#include "EngineTestSupport.hpp"
#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingDetectionEngine.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/ChildProcess.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::Consumer;
using Process = MeetingProbeSnapshot::AudioProcess;

class LinuxAudioProcessesTest : public testing::PulseAudioTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/pacat", X_OK) != 0) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    PulseAudioTest::SetUp();
  }
  ~LinuxAudioProcessesTest() override { Parking::waitUntilIdle(); }

  // A pacat child recording from "mic" (output discarded) with extra stream properties.
  std::unique_ptr<ChildProcess> recordFromMic(std::vector<std::string> properties) {
    std::vector<std::string> arguments{"--record", "--raw", "--device=mic"};
    for (auto& p : properties) arguments.push_back("--property=" + p);
    return ChildProcessLauncher::system().launch({.executable = "/usr/bin/pacat", .arguments = arguments});
  }

  std::unique_ptr<ChildProcess> playIntoSpeakers() {
    auto script = temp.write("play", "#!/bin/sh\nexec pacat --playback --raw --device=speakers "
                                     "--property=application.id=us.zoom.xos.audio < /dev/zero\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return ChildProcessLauncher::system().launch({.executable = script});
  }

  // The probe's entry for `pid` once the server lists it (none when `listed` is false and
  // it has gone). The server learns of a stream a moment after the child starts; the
  // guard only keeps a broken test from hanging.
  std::optional<Process> awaitProcess(std::int32_t pid, bool listed = true) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<Process> found;
      for (const Process& p : MeetingProbe::captureAudioProcesses()) {
        if (p.pid == pid) found = p;
      }
      if (found.has_value() == listed) return found;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "pid " << pid << (listed ? " never listed" : " never gone");
    return std::nullopt;
  }

  // Lets fake time pass in poll-sized steps, waiting for every task to take each step.
  void run(std::chrono::nanoseconds span, std::chrono::nanoseconds step) {
    for (auto passed = 0ns; passed < span; passed += step) {
      ASSERT_TRUE(Parking::waitUntilIdle());
      clock.advance(step);
    }
    ASSERT_TRUE(Parking::waitUntilIdle());
  }

  // A 0.5 s engine over the real probe, with the child already listed, reports the join
  // at 2.5 s of fake time.
  void expectJoinAfterTheDebounce(const Consumer& consumer) {
    run(2500ms, 500ms);
    ASSERT_EQ(consumer.seen(), std::vector<std::string>{"joined(feishu)@2.5"});
  }

  testing::TempFolder temp;
  // Polling tasks sleep on the clock: the destructor waits for them before it goes.
  FakeClock clock;
  ScopedClock clockScope{clock};
  const ClockInstant origin = clock.now();
};

TEST_F(LinuxAudioProcessesTest, ARecordingChildIsListedWithItsPidAndResolvedIdentifier) {
  auto feishu = recordFromMic({"application.id=com.electron.lark.iron.helper"});
  auto zoom = recordFromMic({"application.process.binary=zoom"});
  auto plain = recordFromMic({});
  const auto listed = awaitProcess(feishu->pid());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Process{.bundleID = "com.electron.lark.iron.helper", .pid = feishu->pid(), .isRunning = true,
                              .isRunningInput = true, .isRunningOutput = false}));
  const auto zoomListed = awaitProcess(zoom->pid());
  ASSERT_TRUE(zoomListed);
  EXPECT_EQ(zoomListed->bundleID, "us.zoom.xos") << "the executable name, mapped";
  const auto plainListed = awaitProcess(plain->pid());
  ASSERT_TRUE(plainListed);
  EXPECT_EQ(plainListed->bundleID, "pacat") << "an unknown program keeps its own name";

  const MeetingProbeSnapshot snapshot = MeetingProbe::capture(std::nullopt);
  EXPECT_EQ(AudioProcessMeetingAdapter(MeetingClientCatalog::feishu()).classify(snapshot),
            ClientMeetingPresence(ClientMeetingPresence::inMeeting{.sharing = false}));
  EXPECT_TRUE(AudioProcessMeetingAdapter(MeetingClientCatalog::zoom()).classify(snapshot).is<ClientMeetingPresence::present>())
      << "zoom's audio without its assertion";
}

TEST_F(LinuxAudioProcessesTest, APlayingChildRunsOutputOnly) {
  auto player = playIntoSpeakers();
  const auto listed = awaitProcess(player->pid());
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (Process{.bundleID = "us.zoom.xos.audio", .pid = player->pid(), .isRunning = true,
                              .isRunningInput = false, .isRunningOutput = true}));
}

TEST_F(LinuxAudioProcessesTest, TheEngineOverTheRealProbeJoinsAndLeaves) {
  auto child = recordFromMic({"application.id=com.electron.lark.iron.helper"});
  ASSERT_TRUE(awaitProcess(child->pid()));
  {
    MeetingDetectionEngine engine({MeetingClientCatalog::feishu()}, 500ms, nullptr);
    Consumer consumer(engine.events(), clock, origin);
    ASSERT_NO_FATAL_FAILURE(expectJoinAfterTheDebounce(consumer));

    const std::int32_t pid = child->pid();
    child.reset();
    ASSERT_FALSE(awaitProcess(pid, false));
    run(10500ms, 500ms);
    EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(feishu)@2.5", "left(feishu)@13"}))
        << "first cycle without the child at 3, left 10 s later";
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
}

TEST_F(LinuxAudioProcessesTest, AServerThatDiesMidPollGivesEmptyListsWithoutHanging) {
  auto child = recordFromMic({"application.id=com.electron.lark.iron.helper"});
  ASSERT_TRUE(awaitProcess(child->pid()));
  {
    MeetingDetectionEngine engine({MeetingClientCatalog::feishu()}, 500ms, nullptr);
    Consumer consumer(engine.events(), clock, origin);
    ASSERT_NO_FATAL_FAILURE(expectJoinAfterTheDebounce(consumer));
    clock.advance(500ms);  // a cycle starts ...
    daemon().kill();       // ... and the server dies under it
    run(10500ms, 500ms);
    const auto seen = consumer.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[1] == "left(feishu)@13" || seen[1] == "left(feishu)@13.5") << seen[1];
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_TRUE(MeetingProbe::captureAudioProcesses().empty());
}

}  // namespace
}  // namespace vorn
