/*
 * Checks how the probe turns raw platform records into a snapshot: which records it drops, what it
 * puts in place of unreadable values, and how it finds the application behind a power assertion.
 * Each fixture test fills the fakes, calls one capture function and compares the whole result,
 * order included. A service that gives no list at all must lead to an empty result, not a failure.
 * The last test runs without fakes, on the platform's own services.
 */
#include <gtest/gtest.h>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Platform/Fake/FakeDesktop.hpp"

namespace vorn {
namespace {

using testing::assertion;
using testing::process;
using Snapshot = MeetingProbeSnapshot;

// The probe over fake platform services, so every rule of the probe is reached.
class MeetingProbeTest : public ::testing::Test {
 protected:
  FakeAudioProcessList audio;
  FakePowerAssertions power;
  FakeWindowServer windows;
  FakeRunningApplications applications;
  // Declared after the fakes, so the scopes are destroyed first and no installed fake is gone
  // while still in use.
  ScopedAudioProcessList audioScope{audio};
  ScopedPowerAssertions powerScope{power};
  ScopedWindowServer windowScope{windows};
  ScopedRunningApplications applicationScope{applications};
};

TEST_F(MeetingProbeTest, AudioProcessesSkipUnreadableIdentityAndReadFailedFlagsAsFalse) {
  // A record needs both a pid and a non-empty identifier to be kept, so 2, 3 and the one without a
  // pid drop out. Process 4 stays, its unreadable input flag becoming false.
  audio.records = std::vector<AudioProcessRecord>{
      {.pid = 1, .bundleID = "com.google.Chrome", .isRunning = true, .isRunningInput = true, .isRunningOutput = false},
      {.pid = 2, .bundleID = "", .isRunning = true},                         // empty identifier
      {.pid = std::nullopt, .bundleID = "us.zoom.xos", .isRunning = true},  // pid unreadable
      {.pid = 3, .bundleID = std::nullopt, .isRunning = true},              // identifier unreadable
      {.pid = 4, .bundleID = "us.zoom.xos", .isRunning = true, .isRunningInput = std::nullopt,
       .isRunningOutput = true},
  };
  EXPECT_EQ(MeetingProbe::captureAudioProcesses(),
            (std::vector<Snapshot::AudioProcess>{process("com.google.Chrome", 1, true, true, false),
                                                 process("us.zoom.xos", 4, true, false, true)}));
  // No list means the query itself failed, which is different from a list without entries, yet
  // both give an empty result.
  audio.records = std::nullopt;
  EXPECT_TRUE(MeetingProbe::captureAudioProcesses().empty());
}

TEST_F(MeetingProbeTest, AssertionsOfInterestKeepTheirOrderAndFindTheirHolder) {
  // Process 20 is known but has no identifier, so its assertion must come through without one.
  applications.applications = {{10, "us.zoom.xos"}, {20, std::nullopt}};
  applications.names = {{"/usr/bin/google-chrome-stable", "com.google.Chrome"}};
  // Takes the pid before the names, unlike the record's own field order. An empty optional stands
  // for a value that could not be read.
  const auto record = [](std::optional<std::string> type, std::optional<std::int32_t> pid,
                         std::optional<std::string> processName, std::optional<std::string> name) {
    return PowerAssertionRecord{.type = std::move(type), .processName = std::move(processName),
                                .name = std::move(name), .pid = pid, .source = "test"};
  };
  // Ten records, of which three drop out: two with types outside the interesting ones and one
  // without a type. Missing pids and texts don't exclude a record; they become 0 and "".
  power.records = std::vector<PowerAssertionRecord>{
      record("NoDisplaySleepAssertion", 10, "zoom.us", "Zoom meeting"),
      record("ApplePushServiceTask", 10, "zoom.us", "not of interest"),
      record("PreventUserIdleSystemSleep", std::nullopt, "/usr/bin/google-chrome-stable",
             "WebRTC has active PeerConnections"),
      record("PreventUserIdleSystemSleep", 10, std::nullopt, "whatever it says"),
      record(std::nullopt, 10, "zoom.us", "no type"),
      record("PreventUserIdleDisplaySleep", std::nullopt, "firefox", "video-playing"),
      record("PreventUserIdleDisplaySleep", std::nullopt, std::nullopt, std::nullopt),
      record("UserIsActive", 40, "a", "b"),
      record("NoIdleSleepAssertion", 10, "zoom.us", std::nullopt),
      record("PreventUserIdleDisplaySleep", 20, "mpv", ""),
  };
  std::vector<std::string> sources;
  // The identifier comes from the pid when there is one, otherwise from the process name. So the
  // third entry has an empty name but still resolves through pid 10, while firefox, with no known
  // name, keeps no identifier.
  EXPECT_EQ(MeetingProbe::captureAssertions(&sources),
            (std::vector<Snapshot::PowerAssertion>{
                assertion("zoom.us", 10, "Zoom meeting", "NoDisplaySleepAssertion", "us.zoom.xos"),
                assertion("/usr/bin/google-chrome-stable", 0, "WebRTC has active PeerConnections",
                          "PreventUserIdleSystemSleep", "com.google.Chrome"),
                assertion("", 10, "whatever it says", "PreventUserIdleSystemSleep", "us.zoom.xos"),
                assertion("firefox", 0, "video-playing", "PreventUserIdleDisplaySleep"),
                assertion("", 0, "", "PreventUserIdleDisplaySleep"),
                assertion("zoom.us", 10, "", "NoIdleSleepAssertion", "us.zoom.xos"),
                assertion("mpv", 20, "", "PreventUserIdleDisplaySleep"),
            }));
  // One source for each kept assertion, not for each record read: seven, not ten.
  EXPECT_EQ(sources, std::vector<std::string>(7, "test"));
  // Three kept assertions belong to pid 10 but cost one lookup. Pid 40 appears only on a record of
  // a dropped type, so filtering has to come before the lookup.
  EXPECT_EQ(applications.lookups(), (std::vector<std::int32_t>{10, 20})) << "once per holder; none for 40";
  // Process 20 gave no identifier, yet "mpv" isn't tried by name: the name is used only when the
  // pid is missing, not when its lookup fails.
  EXPECT_EQ(applications.nameLookups(), (std::vector<std::string>{"/usr/bin/google-chrome-stable", "firefox"}))
      << "only holders without a pid, and only with a name";
  power.records = std::nullopt;
  EXPECT_TRUE(MeetingProbe::captureAssertions().empty());
  EXPECT_EQ(MeetingProbe::interestingAssertionTypes().size(), 4u);
}

TEST_F(MeetingProbeTest, WindowsNeedAnOwnerAndReadMissingValuesAsZero) {
  // Only the owner is required. The last window sets nothing else and must come out with layer and
  // size 0 and no title.
  windows.windows = std::vector<WindowRecord>{
      {.ownerPID = 5, .layer = 96, .width = 800, .height = 600, .name = "Zoom Meeting"},
      {.ownerPID = std::nullopt, .layer = 3, .width = 1, .height = 1, .name = "ownerless"},
      {.ownerPID = 6},
  };
  EXPECT_EQ(MeetingProbe::captureWindows(),
            (std::vector<Snapshot::Window>{{.ownerPID = 5, .layer = 96, .width = 800, .height = 600, .title = "Zoom Meeting"},
                                           {.ownerPID = 6, .layer = 0, .width = 0, .height = 0}}));
  windows.windows = std::nullopt;
  EXPECT_TRUE(MeetingProbe::captureWindows().empty());
}

TEST_F(MeetingProbeTest, CaptureKeepsTheAttributionsAsGivenAndNeedsAScreenWithArea) {
  // The process is idle but still counts below: the snapshot records the running flag and doesn't
  // filter by it.
  audio.records = std::vector<AudioProcessRecord>{{.pid = 1, .bundleID = "a", .isRunning = false}};
  windows.screen = ScreenFrame{.width = 1512, .height = 982};
  // An empty list is a known answer of "nobody", while no value means unknown. The probe has to
  // pass both on unchanged.
  const Snapshot known = MeetingProbe::capture(std::vector<std::string>{});
  EXPECT_EQ(known.screenCaptureAttributions, std::vector<std::string>{});
  EXPECT_EQ(known.screen, (Snapshot::Screen{.width = 1512, .height = 982}));
  EXPECT_EQ(known.audioProcesses.size(), 1u);
  EXPECT_EQ(MeetingProbe::capture(std::nullopt).screenCaptureAttributions, std::nullopt);
  // Each side must be positive by itself. For -1 by -1 the product is 1, so a test of the area
  // alone would let that frame through.
  for (const ScreenFrame frame : {ScreenFrame{0, 982}, ScreenFrame{1512, 0}, ScreenFrame{-1, -1}}) {
    windows.screen = frame;
    EXPECT_EQ(MeetingProbe::capture(std::nullopt).screen, std::nullopt) << frame.width << "x" << frame.height;
  }
}

// What Linux's desktop services give without a window server: no windows or screen.
TEST(MeetingProbeLinuxTest, ThereAreNoWindowsOrScreenOnLinux) {
  // No scopes are installed here, so the call reaches the platform's own desktop services.
  const Snapshot snapshot = MeetingProbe::capture(std::nullopt);
  EXPECT_TRUE(snapshot.windows.empty());
  EXPECT_EQ(snapshot.screen, std::nullopt);
}

}  // namespace
}  // namespace vorn
