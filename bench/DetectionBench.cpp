// Meeting detection's cost per poll cycle.
//
// Judging: the nine catalogue clients classified and debounced over one busy snapshot
// (200 audio processes, 500 power assertions, 300 windows), every client in a meeting and
// found at the far end of each list, attributions unknown so the window test runs too.
//
// Probing: one snapshot of a private PulseAudio daemon with eight streams (four
// recording children, four playing), against what the command-line client takes for the
// same two lists (`pactl list short source-outputs` and `pactl list short sink-inputs`).
// The snapshot is taken without any message bus (nothing to ask for inhibitors) and with
// private system and session buses whose logind, GNOME session manager and KDE policy
// agent hold a few inhibitors each; the inhibitors are also read alone, and with a GNOME
// session manager that never answers (the cost of one source's budget).

#include <benchmark/benchmark.h>

#include <random>

#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/ClientDetectionStateMachine.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/PowerAssertions.hpp"
#include "detection/FakeInhibitors.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn {
namespace {

using Snapshot = MeetingProbeSnapshot;

Snapshot busySnapshot() {
  std::mt19937 random(7);
  Snapshot s;
  for (int i = 0; s.audioProcesses.size() < 191; ++i) {
    s.audioProcesses.push_back({.bundleID = "com.example.app" + std::to_string(i) + ".helper",
                                .pid = 1000 + i, .isRunning = random() % 2 == 0, .isRunningInput = false,
                                .isRunningOutput = random() % 2 == 0});
  }
  const char* clients[] = {"com.electron.lark.iron", "com.tencent.meeting", "5ZSL2CJU2T.com.dingtalk.meeting",
                           "us.zoom.xos", "com.microsoft.teams2", "com.google.Chrome.helper",
                           "com.citrolabs.ego.helper", "com.apple.WebKit.GPU", "com.tinyspeck.slackmacgap.helper"};
  for (int i = 0; i < 9; ++i) {
    s.audioProcesses.push_back({.bundleID = clients[i], .pid = 100 + i, .isRunning = true, .isRunningInput = true,
                                .isRunningOutput = true});
  }
  for (int i = 0; s.powerAssertions.size() < 495; ++i) {
    s.powerAssertions.push_back({.processName = "daemon" + std::to_string(i % 40), .pid = 2000 + i % 40,
                                 .bundleID = "com.example.daemon" + std::to_string(i % 40),
                                 .name = "Keeping the display on for playback", .type = "NoIdleSleepAssertion"});
  }
  s.powerAssertions.push_back({.processName = "zoom.us", .pid = 103, .name = "", .type = "NoDisplaySleepAssertion"});
  s.powerAssertions.push_back({.processName = "MSTeams", .pid = 104, .name = "Call in progress", .type = "X"});
  s.powerAssertions.push_back({.processName = "Google Chrome", .pid = 105, .name = "WebRTC PeerConnection", .type = "X"});
  s.powerAssertions.push_back({.processName = "ego lite", .pid = 106, .name = "WebRTC PeerConnection", .type = "X"});
  s.powerAssertions.push_back({.processName = "Slack", .pid = 108, .name = "WebRTC PeerConnection", .type = "X"});
  for (int i = 0; s.windows.size() < 294; ++i) {
    s.windows.push_back({.ownerPID = 1000 + i % 191, .layer = static_cast<std::int64_t>(random() % 30),
                         .width = 400, .height = 300, .title = "Window " + std::to_string(i)});
  }
  // The sharing overlays of the six clients that have a window signature, last.
  for (std::int32_t pid : {100, 101, 102, 103, 104, 108}) {
    s.windows.push_back({.ownerPID = pid, .layer = 25, .width = 1512, .height = 982});
  }
  s.screen = Snapshot::Screen{.width = 1512, .height = 982};
  return s;
}

void BM_ClassifyAndIngestNineClients(benchmark::State& state) {
  const Snapshot snapshot = busySnapshot();
  std::vector<AudioProcessMeetingAdapter> adapters;
  std::vector<ClientDetectionStateMachine> machines;
  for (const auto& profile : MeetingClientCatalog::all()) {
    adapters.emplace_back(profile);
    machines.emplace_back(profile);
  }
  ClockInstant now{};
  std::size_t events = 0;
  for (auto _ : state) {
    now = now + std::chrono::seconds(1);
    for (std::size_t i = 0; i < adapters.size(); ++i) events += machines[i].ingest(adapters[i].classify(snapshot), now).size();
  }
  benchmark::DoNotOptimize(events);
  // Five cycles pass every debounce: then each client has joined once, six of them sharing.
  if (state.iterations() >= 5 && events != 9 + 6) state.SkipWithError("every client should join once, six sharing");
}
BENCHMARK(BM_ClassifyAndIngestNineClients)->Unit(benchmark::kMicrosecond);

// One daemon with eight streams for the probing benchmarks, started once.
class Server {
 public:
  static Server& shared() {
    static Server server;
    return server;
  }
  bool running() const { return daemon_.running(); }
  const std::string& failure() const { return daemon_.failure(); }

 private:
  Server() {
    if (!daemon_.running()) return;
    for (int i = 0; i < 4; ++i) {
      children_.push_back(ChildProcessLauncher::system().launch(
          {.executable = "/usr/bin/pacat",
           .arguments = {"--record", "--raw", "--device=mic", "--property=application.process.binary=zoom"}}));
    }
    auto script = folder_.write("play", "#!/bin/sh\nexec pacat --playback --raw --device=speakers < /dev/zero\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    for (int i = 0; i < 4; ++i) children_.push_back(ChildProcessLauncher::system().launch({.executable = script}));
    // The server lists a stream a moment after its child starts.
    for (int tries = 0; tries < 100000 && MeetingProbe::captureAudioProcesses().size() < 8; ++tries) {
    }
  }
  testing::PulseAudioDaemon daemon_;
  testing::TempFolder folder_;
  std::vector<std::unique_ptr<ChildProcess>> children_;
};

void BM_RealProbeSnapshot(benchmark::State& state) {
  Server& server = Server::shared();
  if (!server.running()) return state.SkipWithError(server.failure().c_str());
  std::size_t processes = 0;
  for (auto _ : state) processes = MeetingProbe::capture(std::nullopt).audioProcesses.size();
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_RealProbeSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Private buses with the desktop's inhibitor services, started once.
class Buses {
 public:
  static Buses& shared() {
    static Buses buses;
    return buses;
  }
  bool running() const { return system_.running() && session_.running(); }
  std::string failure() const { return system_.failure() + session_.failure(); }
  testing::PrivateBus& session() { return session_; }

 private:
  Buses() {
    if (!running()) return;
    logind_.emplace(system_);
    logind_->set({{.what = "sleep", .who = "GNOME Shell", .why = "session inhibited", .mode = "block", .pid = 1},
                  {.what = "sleep", .who = "NetworkManager", .why = "networks", .mode = "delay", .pid = 2},
                  {.what = "handle-lid-switch", .who = "gsd-power", .why = "external monitor", .mode = "block", .pid = 3}});
    gnome_.emplace(session_);
    gnome_->set({{.appID = "/usr/bin/google-chrome-stable", .reason = "WebRTC has active PeerConnections", .flags = 4},
                 {.appID = "/usr/bin/google-chrome-stable", .reason = "Video Wake Lock", .flags = 12},
                 {.appID = "org.gnome.Nautilus", .reason = "Copying files", .flags = 5},
                 {.appID = "/usr/lib/slack/slack", .reason = "WebRTC has active PeerConnections", .flags = 4}});
    kde_.emplace(session_);
    kde_->set({{.what = "sleep", .who = "teams-for-linux", .why = "WebRTC has active PeerConnections"},
               {.what = "idle", .who = "org.kde.haruna", .why = "Playing video"}});
  }
  testing::PrivateBus system_{testing::PrivateBus::Kind::system};
  testing::PrivateBus session_{testing::PrivateBus::Kind::session};
  std::optional<testing::FakeLogind> logind_;
  std::optional<testing::FakeGnomeSession> gnome_;
  std::optional<testing::FakeKdePolicyAgent> kde_;
};

// Bus addresses where nothing listens, for as long as it lives.
struct NoBuses {
  testing::TempFolder nowhere;
  testing::ScopedVariable system{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "system").string()};
  testing::ScopedVariable session{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere / "session").string()};
};

void BM_RealProbeSnapshotWithoutBuses(benchmark::State& state) {
  Server& server = Server::shared();
  if (!server.running()) return state.SkipWithError(server.failure().c_str());
  NoBuses none;
  std::size_t processes = 0;
  for (auto _ : state) processes = MeetingProbe::capture(std::nullopt).audioProcesses.size();
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_RealProbeSnapshotWithoutBuses)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RealProbeSnapshotWithDesktopBuses(benchmark::State& state) {
  Server& server = Server::shared();
  if (!server.running()) return state.SkipWithError(server.failure().c_str());
  Buses& buses = Buses::shared();
  if (!buses.running()) return state.SkipWithError(buses.failure().c_str());
  std::size_t assertions = 0;
  for (auto _ : state) assertions = MeetingProbe::capture(std::nullopt).powerAssertions.size();
  state.counters["assertions"] = static_cast<double>(assertions);
  if (assertions != 7) state.SkipWithError("every inhibitor of interest should be read each time");
}
BENCHMARK(BM_RealProbeSnapshotWithDesktopBuses)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InhibitorsWithoutBuses(benchmark::State& state) {
  NoBuses none;
  for (auto _ : state) benchmark::DoNotOptimize(PowerAssertions::system().assertions());
}
BENCHMARK(BM_InhibitorsWithoutBuses)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InhibitorsOnDesktopBuses(benchmark::State& state) {
  Buses& buses = Buses::shared();
  if (!buses.running()) return state.SkipWithError(buses.failure().c_str());
  std::size_t records = 0;
  for (auto _ : state) records = PowerAssertions::system().assertions()->size();
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_InhibitorsOnDesktopBuses)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InhibitorsWithASilentSessionManager(benchmark::State& state) {
  Buses& buses = Buses::shared();
  if (!buses.running()) return state.SkipWithError(buses.failure().c_str());
  testing::PrivateBus silentSession(testing::PrivateBus::Kind::session);
  testing::FakeBusService gnome(silentSession.address(), "org.gnome.SessionManager");
  gnome.on("GetInhibitors", [](sd_bus_message*) {});
  for (auto _ : state) benchmark::DoNotOptimize(PowerAssertions::system().assertions());
}
BENCHMARK(BM_InhibitorsWithASilentSessionManager)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PactlShortSourceOutputsAndSinkInputs(benchmark::State& state) {
  Server& server = Server::shared();
  if (!server.running()) return state.SkipWithError(server.failure().c_str());
  std::size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    for (const char* list : {"source-outputs", "sink-inputs"}) {
      auto pactl = ChildProcessLauncher::system().launch(
          {.executable = "/usr/bin/pactl",
           .arguments = {"list", "short", list},
           .onOutput = [&](std::string_view bytes) { lines += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')); }});
      pactl->waitUntilExit();
    }
  }
  state.counters["streams"] = static_cast<double>(lines);
}
BENCHMARK(BM_PactlShortSourceOutputsAndSinkInputs)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorn
