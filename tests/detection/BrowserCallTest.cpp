// A call in a browser on a Linux desktop, end to end on real backends: the browser's
// audio is a `pacat` child named as Chrome's binary on a private PulseAudio server, and
// its wake lock is an inhibitor of a GNOME session manager on a private session bus,
// named and worded as Chromium registers it. The detection engine runs over the real
// probe on a fake clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include "EngineTestSupport.hpp"
#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingDetectionEngine.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "FakeInhibitors.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/ChildProcess.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::Consumer;
using testing::FakeGnomeSession;
using testing::PrivateBus;
using testing::ScopedVariable;

// What Chromium registers with GNOME's session manager: its program as the application,
// the wake lock's description as the reason, and the flags of the lock's kind.
const FakeGnomeSession::Inhibitor kPeerConnections{.appID = "/usr/bin/google-chrome-stable",
                                                   .reason = "WebRTC has active PeerConnections", .flags = 4};
const FakeGnomeSession::Inhibitor kVideoWakeLock{.appID = "/usr/bin/google-chrome-stable",
                                                 .reason = "Video Wake Lock", .flags = 12};

class BrowserCallTest : public testing::PulseAudioTest {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/pacat", X_OK) != 0) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    if (!session_.running()) GTEST_SKIP() << session_.failure();
    PulseAudioTest::SetUp();
  }
  ~BrowserCallTest() override { Parking::waitUntilIdle(); }

  // The browser's audio: a child recording from "mic" or playing into "speakers", its
  // stream named by the binary Chrome's streams carry.
  std::unique_ptr<ChildProcess> browserAudio(bool recording) {
    if (recording) {
      return ChildProcessLauncher::system().launch(
          {.executable = "/usr/bin/pacat",
           .arguments = {"--record", "--raw", "--device=mic", "--property=application.process.binary=chrome"}});
    }
    auto script = temp_.write("play", "#!/bin/sh\nexec pacat --playback --raw --device=speakers "
                                      "--property=application.process.binary=chrome < /dev/zero\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return ChildProcessLauncher::system().launch({.executable = script});
  }

  // The chrome profile's verdict once the snapshot shows what `ready` asks (the server
  // lists a stream a moment after the child starts; the guard only keeps a broken test
  // from hanging).
  ClientMeetingPresence verdictOnce(const std::function<bool(const MeetingProbeSnapshot&)>& ready) {
    const auto guard = std::chrono::steady_clock::now() + 20s;
    MeetingProbeSnapshot snapshot;
    do {
      snapshot = MeetingProbe::capture(std::nullopt);
    } while (!ready(snapshot) && std::chrono::steady_clock::now() < guard);
    return AudioProcessMeetingAdapter(MeetingClientCatalog::chrome()).classify(snapshot);
  }

  static bool chromeAudioAndAssertion(const MeetingProbeSnapshot& s) {
    const auto chrome = [](const auto& x) { return x.bundleID == std::optional<std::string>("com.google.Chrome"); };
    return std::any_of(s.audioProcesses.begin(), s.audioProcesses.end(), chrome) &&
           std::any_of(s.powerAssertions.begin(), s.powerAssertions.end(), chrome);
  }

  // Lets fake time pass in poll-sized steps, waiting for every task to take each step.
  void run(std::chrono::nanoseconds span, std::chrono::nanoseconds step) {
    for (auto passed = 0ns; passed < span; passed += step) {
      ASSERT_TRUE(Parking::waitUntilIdle());
      clock_.advance(step);
    }
    ASSERT_TRUE(Parking::waitUntilIdle());
  }

  testing::TempFolder temp_;
  testing::TempFolder nowhere_;
  PrivateBus session_{PrivateBus::Kind::session};
  ScopedVariable noSystemBus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere_ / "system").string()};
  FakeGnomeSession gnome_{session_};
  FakeClock clock_;
  ScopedClock clockScope_{clock_};
  const ClockInstant origin_ = clock_.now();
};

TEST_F(BrowserCallTest, ACallIsJoinedAfterTheDebounceAndLeftAfterTheGraceOnceTheLockGoes) {
  gnome_.set({kVideoWakeLock, kPeerConnections});
  auto browser = browserAudio(true);
  EXPECT_EQ(verdictOnce(chromeAudioAndAssertion), ClientMeetingPresence(ClientMeetingPresence::inMeeting{.sharing = false}));
  {
    MeetingDetectionEngine engine({MeetingClientCatalog::chrome()}, 1s, nullptr);
    Consumer consumer(engine.events(), clock_, origin_);
    run(5s, 1s);
    ASSERT_EQ(consumer.seen(), std::vector<std::string>{"joined(chrome)@5"}) << "the 5 s join debounce";

    gnome_.set({kVideoWakeLock});  // the call ends: the peer connections close, the video plays on
    run(11s, 1s);
    EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(chrome)@5", "left(chrome)@16"}))
        << "first cycle without the lock at 6, left after the 10 s grace";
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
}

TEST_F(BrowserCallTest, TheSameBrowserPlayingAVideoIsNeverAMeeting) {
  gnome_.set({kVideoWakeLock});
  auto browser = browserAudio(false);
  EXPECT_TRUE(verdictOnce(chromeAudioAndAssertion).is<ClientMeetingPresence::present>())
      << "output only, and a wake lock that is not a call's";
  {
    MeetingDetectionEngine engine({MeetingClientCatalog::chrome()}, 1s, nullptr);
    Consumer consumer(engine.events(), clock_, origin_);
    run(20s, 1s);
    EXPECT_TRUE(consumer.seen().empty());
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
}

}  // namespace
}  // namespace vorn
