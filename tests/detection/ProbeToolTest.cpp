// vorn-probe run as a real program: against a private PulseAudio daemon with `pacat`
// children standing in for clients, a private session bus with a GNOME session manager's
// inhibitors, and without any sound server at all.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "Engines/Detection/MeetingProbe.hpp"
#include "FakeInhibitors.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/ChildProcess.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::FakeGnomeSession;
using testing::PrivateBus;
using testing::ScopedVariable;
using ::testing::HasSubstr;

// Tests compare `end` as a whole where the reason for ending matters too, and only its status
// where any normal end would do.
struct ProbeRun {
  ChildProcessExit end;
  std::string output;  // standard output and standard error, interleaved
};

// Runs the tool to its end and returns what it printed. The program's path follows the `-c`
// script, so the shell takes it as `$0` and the arguments as `$@`; they are passed on without
// being parsed again, whatever characters they hold. `exec` replaces the shell, so the exit status
// is the tool's own.
ProbeRun probe(const std::vector<std::string>& arguments) {
  std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" 2>&1", VORN_PROBE_PATH};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  // The output callback appends to this object by reference, so it has to outlive the child. Being
  // declared first, it does.
  ProbeRun run;
  auto child = ChildProcessLauncher::system().launch(
      {.executable = "/bin/sh", .arguments = shell, .onOutput = [&](std::string_view bytes) { run.output.append(bytes); }});
  run.end = child->waitUntilExit();
  return run;
}

// Gives each test a sound server, a session bus and a session manager of its own, so the clients
// and inhibitors that the tool reports are the ones the test has made.
class ProbeToolTest : public testing::PulseAudioTest {
 protected:
  // Both skips return before the base class sets itself up, and the test body does not run then. A
  // machine without pacat or a session bus therefore shows skipped tests, not failed ones.
  void SetUp() override {
    if (::access("/usr/bin/pacat", X_OK) != 0) GTEST_SKIP() << "pacat is not installed (scripts/install-deps installs it)";
    if (!session_.running()) GTEST_SKIP() << session_.failure();
    PulseAudioTest::SetUp();
  }
  // The body of a destructor runs before the members are destroyed, so this wait ends while the
  // bus, the fake session and the temporary folder still exist.
  ~ProbeToolTest() override { Parking::waitUntilIdle(); }

  // A pacat child recording from "mic" (or, with `play`, playing a tone into "speakers")
  // with extra stream properties.
  std::unique_ptr<ChildProcess> pacat(std::vector<std::string> properties, bool play = false) {
    // `exec` keeps the shell's process id for pacat, so `pid()` of the returned child is the id
    // that the sound server sees. The JSON test relies on this.
    std::string command = play ? "exec pacat --playback --raw --device=speakers" : "exec pacat --record --raw --device=mic";
    // Single quotes keep a value with spaces, such as "Google Chrome", in one argument. A property
    // containing a single quote would break the command.
    for (const auto& p : properties) command += " '--property=" + p + "'";
    // The input has no end, so the playback stream lasts until the child itself is ended.
    if (play) command += " < /dev/zero";
    return ChildProcessLauncher::system().launch({.executable = "/bin/sh", .arguments = {"-c", command}});
  }

  // Waits until the server lists as many client streams as `count` (they appear a moment
  // after the child starts; the guard only keeps a broken test from hanging).
  void awaitStreams(std::size_t count) {
    // Only the deadline stops the loop if too few streams appear; the assertion below then reports
    // it. A fatal assertion leaves just this function, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    const auto guard = std::chrono::steady_clock::now() + 20s;
    while (MeetingProbe::captureAudioProcesses().size() < count && std::chrono::steady_clock::now() < guard) {
      std::this_thread::yield();
    }
    ASSERT_GE(MeetingProbe::captureAudioProcesses().size(), count);
  }

  // Order matters here: members are built from top to bottom, the bus address below uses this
  // folder's path, and the fake session needs the bus.
  testing::TempFolder nowhere_;
  PrivateBus session_{PrivateBus::Kind::session};
  // Nothing creates a socket at this path, so a lookup on the system bus finds no one and the
  // machine's real services stay out of the result.
  ScopedVariable noSystemBus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere_ / "system").string()};
  FakeGnomeSession gnome_{session_};
};

TEST_F(ProbeToolTest, EachStreamShowsItsClientAndTheRuleThatNamedIt) {
  gnome_.set({{.appID = "/usr/bin/google-chrome-stable", .reason = "WebRTC has active PeerConnections", .flags = 4}});
  auto chrome = pacat({"application.process.binary=chrome", "application.name=Google Chrome"});
  auto feishu = pacat({"application.id=com.electron.lark.iron.helper"});
  // Without extra properties, the stream has just what pacat says of itself, so the tool has to
  // fall back on the binary's name.
  auto other = pacat({});
  ASSERT_NO_FATAL_FAILURE(awaitStreams(3));

  const ProbeRun run = probe({"--count", "1"});
  ASSERT_EQ(run.end, (ChildProcessExit{ChildProcessExit::Reason::exit, 0})) << run.output;
  for (const std::string line :
       {"\"Google Chrome\" -> com.google.Chrome, client chrome (by binary \"chrome\": Google Chrome in the identity "
        "table)",
        "-> com.electron.lark.iron.helper, client feishu (by application.id \"com.electron.lark.iron.helper\", taken "
        "as it is)",
        "-> pacat, no known client (by binary \"pacat\", not in the identity table: kept as it is)",
        "GNOME           PreventUserIdleSystemSleep  \"WebRTC has active PeerConnections\" held by "
        "\"/usr/bin/google-chrome-stable\" (no pid) -> com.google.Chrome"}) {
    EXPECT_THAT(run.output, HasSubstr(line));
  }
  // The verdict section belongs to `--verdicts` and must not appear in the plain listing.
  EXPECT_THAT(run.output, ::testing::Not(HasSubstr("verdicts:")));
}

// Takes the chrome client through three results with the same stream running: no assertion at all,
// one with an unrelated reason, and one whose reason matches. Each run of the tool is a new
// process, so it reads the inhibitors as they are at that moment.
TEST_F(ProbeToolTest, VerdictsSayWhichCriterionFailed) {
  auto chrome = pacat({"application.process.binary=chrome"});
  // This one plays instead of recording: for zoom, running audio is enough to be present, and the
  // missing assertion is what the verdict has to name.
  auto zoomTone = pacat({"application.process.binary=zoom"}, true);
  ASSERT_NO_FATAL_FAILURE(awaitStreams(2));

  // Finds the line that starts with two spaces, the client's name and another space; the last
  // space keeps a longer name with the same beginning from matching. If there is none, the
  // returned text contains none of the expected phrases, so the check fails with a readable
  // message.
  const auto verdictLine = [](const std::string& output, const std::string& client) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("  " + client + " ")) return line;
    }
    return std::string("no verdict line for " + client);
  };
  ProbeRun run = probe({"--verdicts", "--count", "1"});
  ASSERT_EQ(run.end.status, 0) << run.output;
  EXPECT_THAT(verdictLine(run.output, "feishu"),
              HasSubstr("absent        no audio stream whose identifier begins \"com.electron.lark.iron\""));
  EXPECT_THAT(verdictLine(run.output, "zoom"),
              HasSubstr("present       us.zoom.xos is running audio, but no power assertion is held by an identifier "
                        "beginning \"us.zoom.xos\" or the name \"zoom.us\""));
  EXPECT_THAT(verdictLine(run.output, "chrome"), HasSubstr("present       com.google.Chrome is recording"));
  EXPECT_THAT(verdictLine(run.output, "teams"), HasSubstr("absent"));

  gnome_.set({{.appID = "google-chrome", .reason = "Video Wake Lock", .flags = 12}});
  run = probe({"--verdicts", "--count", "1"});
  EXPECT_THAT(verdictLine(run.output, "chrome"),
              HasSubstr("but none of its 1 power assertion has a reason containing \"webrtc\" or \"peerconnection\""));

  gnome_.set({{.appID = "google-chrome", .reason = "WebRTC has active PeerConnections", .flags = 4}});
  run = probe({"--verdicts", "--count", "1"});
  EXPECT_THAT(verdictLine(run.output, "chrome"),
              HasSubstr("in a meeting  com.google.Chrome is recording (the microphone), with the power assertion "
                        "\"WebRTC has active PeerConnections\""));
}

TEST_F(ProbeToolTest, JsonPrintsSnapshotsToReplay) {
  auto child = pacat({"application.id=com.electron.lark.iron.helper"});
  ASSERT_NO_FATAL_FAILURE(awaitStreams(1));
  const ProbeRun run = probe({"--json", "--count", "2", "--interval", "0"});
  ASSERT_EQ(run.end, (ChildProcessExit{ChildProcessExit::Reason::exit, 0})) << run.output;
  std::istringstream lines(run.output);
  int count = 0;
  // Each line has to decode as a whole snapshot, so a stray message among the output would fail
  // here. The count rises after each line read and ends at the number of snapshots.
  for (std::string line; std::getline(lines, line); ++count) {
    const auto snapshot = decodeJSON<MeetingProbeSnapshot>(line);
    EXPECT_TRUE(std::any_of(snapshot.audioProcesses.begin(), snapshot.audioProcesses.end(),
                            [&](const MeetingProbeSnapshot::AudioProcess& p) { return p.pid == child->pid(); }))
        << line;
  }
  EXPECT_EQ(count, 2);
}

// No daemon here: what the probe says when there is no sound server to ask.
TEST(ProbeToolWithoutServerTest, ItSaysWhatItTriedAndExitsWithStatusOne) {
  testing::TempFolder nowhere;
  const std::string socket = (nowhere / "none").string();
  {
    ScopedVariable server("PULSE_SERVER", "unix:" + socket);
    const ProbeRun run = probe({"--count", "1"});
    EXPECT_EQ(run.end, (ChildProcessExit{ChildProcessExit::Reason::exit, 1}));
    EXPECT_THAT(run.output, HasSubstr("vorn-probe: no sound server can be reached (PULSE_SERVER=unix:" + socket));
  }
  // With both PulseAudio variables unset, the default socket comes from XDG_RUNTIME_DIR, here an
  // empty folder where nothing listens.
  ScopedVariable noServer("PULSE_SERVER", std::nullopt);
  ScopedVariable noRuntimePath("PULSE_RUNTIME_PATH", std::nullopt);
  ScopedVariable runtime("XDG_RUNTIME_DIR", nowhere.path().string());
  const ProbeRun run = probe({"--json"});
  EXPECT_EQ(run.end.status, 1);
  EXPECT_THAT(run.output, HasSubstr("the default socket " + nowhere.path().string() + "/pulse/native"));
}

TEST(ProbeToolWithoutServerTest, VersionAndHelp) {
  ProbeRun run = probe({"--version"});
  EXPECT_EQ(run.end.status, 0);
  // The whole output is compared, so a warning on standard error would fail this as well.
  EXPECT_EQ(run.output, std::string("vorn-probe ") + VORN_PROJECT_VERSION + "\n");
  run = probe({"--help"});
  EXPECT_EQ(run.end.status, 0);
  EXPECT_THAT(run.output, HasSubstr("--verdicts"));
  // Status 2 marks a wrong command line, apart from status 1 for a sound server that cannot be
  // reached.
  run = probe({"--json", "--verdicts"});
  EXPECT_EQ(run.end.status, 2) << "one view at a time";
}

}  // namespace
}  // namespace vorn
