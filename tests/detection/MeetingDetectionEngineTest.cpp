#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>

#include "DetectionTestSupport.hpp"
#include "EngineTestSupport.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingDetectionEngine.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/Task.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/Fake/FakeChildProcessLauncher.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeDesktop.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::Consumer;
using testing::describe;
using Snapshot = MeetingProbeSnapshot;
using namespace std::chrono_literals;

std::filesystem::path fixture(const char* name) { return std::filesystem::path(VORN_DETECTION_FIXTURES) / name; }

// Replays a JSON-lines file of snapshots, one line per second of the continuous clock
// from `origin` (the last line holds on afterwards), as a recording of the system would.
class ReplayProvider {
 public:
  ReplayProvider(const std::filesystem::path& file, ClockInstant origin) : origin_(origin) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines_.push_back(decodeJSON<Snapshot>(line));
    if (lines_.empty()) throw std::runtime_error("empty replay " + file.string());
  }

  Snapshot operator()() {
    ++calls_;
    const auto second = (ContinuousClock::current().now() - origin_) / 1s;
    return lines_[static_cast<std::size_t>(std::clamp<std::int64_t>(second, 0, std::ssize(lines_) - 1))];
  }

  int calls() const { return calls_; }

 private:
  ClockInstant origin_;
  std::vector<Snapshot> lines_;
  std::atomic<int> calls_ = 0;
};

class MeetingDetectionEngineTest : public ::testing::Test {
 protected:
  MeetingDetectionEngineTest() : savedLog_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, temp / "logs", 1 << 20});
  }
  // Streams dropped at the end of a test end their polling tasks; they must be gone
  // before the clock and the fakes they use.
  ~MeetingDetectionEngineTest() override {
    Parking::waitUntilIdle();
    VornLog::configure(savedLog_);
  }

  // Lets `seconds` of fake time pass one poll at a time, each time waiting until every
  // task has done its step.
  void run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(Parking::waitUntilIdle());
      clock.advance(1s);
    }
    ASSERT_TRUE(Parking::waitUntilIdle());
  }

  // A 1-second polling engine over a replayed recording; `replay` keeps the provider for
  // counting its calls.
  std::unique_ptr<MeetingDetectionEngine> replaying(const char* recording, std::vector<MeetingClientProfile> profiles) {
    replay = std::make_shared<ReplayProvider>(fixture(recording), origin);
    return std::make_unique<MeetingDetectionEngine>(std::move(profiles), 1s, [r = replay] { return (*r)(); });
  }

  std::vector<std::string> fileLines() {
    const auto file = temp / "logs" / "vorn.jsonl";
    std::vector<std::string> lines;
    std::istringstream in(testing::readFile(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  testing::TempFolder temp;
  FakeSystemLog systemLog;
  ScopedSystemLog systemLogScope{systemLog};
  FakeClock clock;
  ScopedClock clockScope{clock};
  const ClockInstant origin = clock.now();
  std::shared_ptr<ReplayProvider> replay;

 private:
  LogConfiguration savedLog_;
};

TEST_F(MeetingDetectionEngineTest, ReplayedZoomCallJoinsAfterTheDebounceAndLeavesAfterTheGrace) {
  const auto engine = replaying("zoom-call.jsonl", MeetingClientCatalog::all());
  {
    // The polling task carries the reader's meeting into its log events.
    const UUID meeting = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    Consumer consumer(VornLog::withMeeting(meeting, [&] { return engine->events(); }), clock, origin);
    run(25);
    EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(zoom)@3", "sharingStarted(zoom)@5",
                                                         "sharingStopped(zoom)@8", "left(zoom)@20"}));
    EXPECT_EQ(replay->calls(), 26) << "one snapshot per cycle, the first at once";
  }
  ASSERT_TRUE(Parking::waitUntilIdle());

  // "joined" and "left" reach the file; the sharing events only the system log.
  std::vector<std::string> fileEvents;
  for (const std::string& line : fileLines()) {
    const auto json = nlohmann::json::parse(line);
    if (json["category"] != "detection") continue;
    fileEvents.push_back(json["event"].get<std::string>() + " " + json["source"].get<std::string>());
    EXPECT_EQ(json["level"], "notice");
    EXPECT_EQ(json["meeting"], "E621E1F8");
  }
  EXPECT_EQ(fileEvents, (std::vector<std::string>{"joined zoom", "left zoom"}));
  std::vector<std::string> systemEvents;
  for (const auto& message : systemLog.messages()) systemEvents.push_back(message.text);
  EXPECT_EQ(systemEvents, (std::vector<std::string>{
                              "joined meeting=E621E1F8 source=zoom", "sharing.started meeting=E621E1F8 source=zoom",
                              "sharing.stopped meeting=E621E1F8 source=zoom", "left meeting=E621E1F8 source=zoom"}));
}

TEST_F(MeetingDetectionEngineTest, AnAssertionOfTheWrongTypeIsNoMeeting) {
  const auto engine = replaying("zoom-idle-sleep-assertion.jsonl", {MeetingClientCatalog::zoom()});
  Consumer consumer(engine->events(), clock, origin);
  run(25);
  EXPECT_TRUE(consumer.seen().empty());
}

TEST_F(MeetingDetectionEngineTest, TimeAsleepCountsTowardTheGrace) {
  const auto engine = replaying("zoom-call.jsonl", {MeetingClientCatalog::zoom()});
  Consumer consumer(engine->events(), clock, origin);
  run(10);  // the first cycle out of the meeting runs at 10
  ASSERT_TRUE(Parking::waitUntilIdle());
  clock.advance(60s);  // the machine sleeps through the grace
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(zoom)@3", "sharingStarted(zoom)@5",
                                                       "sharingStopped(zoom)@8", "left(zoom)@70"}));
}

TEST_F(MeetingDetectionEngineTest, TwoStreamsPollAndReportIndependently) {
  const auto engine = replaying("zoom-call.jsonl", {MeetingClientCatalog::zoom()});
  Consumer first(engine->events(), clock, origin);
  run(4);
  Consumer second(engine->events(), clock, origin);  // starts idle at 4, in the meeting
  run(25);
  EXPECT_EQ(first.seen(), (std::vector<std::string>{"joined(zoom)@3", "sharingStarted(zoom)@5",
                                                    "sharingStopped(zoom)@8", "left(zoom)@20"}));
  EXPECT_EQ(second.seen(), (std::vector<std::string>{"joined(zoom)@7", "sharingStarted(zoom)@7",
                                                     "sharingStopped(zoom)@8", "left(zoom)@20"}))
      << "joined while sharing: the start comes with the join";
  std::vector<std::string> joins;
  for (const auto& message : systemLog.messages()) {
    if (message.text.starts_with("joined")) joins.push_back(message.text);
  }
  EXPECT_EQ(joins.size(), 2u) << "each stream logs its own events";
}

TEST_F(MeetingDetectionEngineTest, CancellingASleepingConsumerEndsItsPollingTaskAtOnce) {
  std::atomic<int> snapshots = 0;
  MeetingDetectionEngine engine(MeetingClientCatalog::all(), 1s, [&] {
    ++snapshots;
    return Snapshot{};
  });
  {
    Consumer consumer(engine.events(), clock, origin);
    run(3);
    ASSERT_EQ(snapshots, 4);
    ASSERT_EQ(Parking::taskCount(), 2u);
    consumer.task().cancel();
    consumer.task().wait();
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
  EXPECT_EQ(Parking::taskCount(), 0u) << "the polling task ended without the clock moving";
  EXPECT_EQ(clock.sleeperCount(), 0u);
  EXPECT_EQ(snapshots, 4) << "no snapshot after the end";
}

TEST_F(MeetingDetectionEngineTest, ProfilesAreJudgedInOrderOncePerProfile) {
  // feishu and zoom change in the same cycle; zoom is named twice; an empty list only polls.
  const Snapshot meeting{.audioProcesses = {testing::process("com.electron.lark.iron", 1, true),
                                            testing::process("us.zoom.xos", 2, true)},
                         .powerAssertions = {testing::assertion("zoom.us", 2, "", "NoDisplaySleepAssertion")},
                         .screenCaptureAttributions = std::vector<std::string>{"com.electron.lark"}};
  MeetingDetectionEngine engine({MeetingClientCatalog::zoom(), MeetingClientCatalog::feishu(), MeetingClientCatalog::zoom()},
                                1s, [&] { return meeting; });
  Consumer consumer(engine.events(), clock, origin);
  std::atomic<int> idlePolls = 0;
  MeetingDetectionEngine empty({}, 1s, [&] {
    ++idlePolls;
    return meeting;
  });
  Consumer nothing(empty.events(), clock, origin);
  run(3);
  EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(zoom)@3", "joined(feishu)@3", "sharingStarted(feishu)@3",
                                                       "joined(zoom)@3"}));
  EXPECT_TRUE(nothing.seen().empty());
  EXPECT_EQ(idlePolls, 4);
}

// Without a provider of its own the engine probes the system and asks its attribution
// monitor, which knows nothing here (the log command cannot start): sharing is then
// judged from windows.
TEST_F(MeetingDetectionEngineTest, TheDefaultProviderProbesTheSystemAndFallsBackToWindows) {
  FakeAudioProcessList audio;
  audio.records = std::vector<AudioProcessRecord>{{.pid = 7, .bundleID = "com.tencent.meeting.helper", .isRunning = true}};
  FakeWindowServer windows;
  windows.windows = std::vector<WindowRecord>{{.ownerPID = 7, .layer = 25, .width = 1000, .height = 900}};
  windows.screen = ScreenFrame{.width = 1000, .height = 1000};
  FakeChildProcessLauncher launcher;
  launcher.failWith = ENOENT;
  ScopedAudioProcessList audioScope(audio);
  ScopedWindowServer windowScope(windows);
  ScopedChildProcessLauncher launcherScope(launcher);
  {
    MeetingDetectionEngine engine({MeetingClientCatalog::tencent()}, 1s, nullptr);
    Consumer consumer(engine.events(), clock, origin);
    run(3);
    EXPECT_EQ(consumer.seen(), (std::vector<std::string>{"joined(tencent)@3", "sharingStarted(tencent)@3"}));
    EXPECT_EQ(audio.queries, 4);
    EXPECT_EQ(launcher.attempts(), 1) << "one monitor, started once, not relaunched within 30 s";
  }
  ASSERT_TRUE(Parking::waitUntilIdle());
}

}  // namespace
}  // namespace vorn
