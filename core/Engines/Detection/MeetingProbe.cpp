#include "Engines/Detection/MeetingProbe.hpp"

#include "Platform/AudioProcessList.hpp"
#include "Platform/PowerAssertions.hpp"
#include "Platform/RunningApplications.hpp"
#include "Platform/WindowServer.hpp"

namespace vorn::MeetingProbe {

const std::unordered_set<std::string>& interestingAssertionTypes() {
  static const std::unordered_set<std::string> types{"NoIdleSleepAssertion", "NoDisplaySleepAssertion",
                                                     "PreventUserIdleDisplaySleep", "PreventUserIdleSystemSleep"};
  return types;
}

MeetingProbeSnapshot capture(std::optional<std::vector<std::string>> screenCaptureAttributions) {
  MeetingProbeSnapshot snapshot;
  snapshot.audioProcesses = captureAudioProcesses();
  snapshot.powerAssertions = captureAssertions();
  snapshot.windows = captureWindows();
  if (const auto frame = WindowServer::current().mainScreenFrame(); frame && frame->width > 0 && frame->height > 0) {
    snapshot.screen = MeetingProbeSnapshot::Screen{.width = frame->width, .height = frame->height};
  }
  snapshot.screenCaptureAttributions = std::move(screenCaptureAttributions);
  return snapshot;
}

std::vector<MeetingProbeSnapshot::AudioProcess> captureAudioProcesses() {
  std::vector<MeetingProbeSnapshot::AudioProcess> processes;
  auto records = AudioProcessList::current().processes();
  if (!records) return processes;
  processes.reserve(records->size());
  for (AudioProcessRecord& record : *records) {
    if (!record.pid || !record.bundleID || record.bundleID->empty()) continue;
    processes.push_back({.bundleID = std::move(*record.bundleID),
                         .pid = *record.pid,
                         .isRunning = record.isRunning.value_or(false),
                         .isRunningInput = record.isRunningInput.value_or(false),
                         .isRunningOutput = record.isRunningOutput.value_or(false)});
  }
  return processes;
}

std::vector<MeetingProbeSnapshot::PowerAssertion> captureAssertions() {
  std::vector<MeetingProbeSnapshot::PowerAssertion> assertions;
  auto entries = PowerAssertions::current().assertionsByProcess();
  if (!entries) return assertions;
  const auto& interesting = interestingAssertionTypes();
  for (PowerAssertionEntry& entry : *entries) {
    if (!entry.pid || !entry.assertions) continue;
    bool lookedUp = false;
    std::optional<std::string> bundleID;
    for (PowerAssertionRecord& record : *entry.assertions) {
      if (!record.type || !interesting.contains(*record.type)) continue;
      if (!lookedUp) {
        bundleID = RunningApplications::current().bundleIdentifier(*entry.pid);
        lookedUp = true;
      }
      assertions.push_back({.processName = record.processName.value_or(""),
                            .pid = *entry.pid,
                            .bundleID = bundleID,
                            .name = record.name.value_or(""),
                            .type = std::move(*record.type)});
    }
  }
  return assertions;
}

std::vector<MeetingProbeSnapshot::Window> captureWindows() {
  std::vector<MeetingProbeSnapshot::Window> windows;
  auto records = WindowServer::current().onScreenWindows();
  if (!records) return windows;
  windows.reserve(records->size());
  for (WindowRecord& record : *records) {
    if (!record.ownerPID) continue;
    windows.push_back({.ownerPID = *record.ownerPID,
                       .layer = record.layer.value_or(0),
                       .width = record.width.value_or(0),
                       .height = record.height.value_or(0),
                       .title = std::move(record.name)});
  }
  return windows;
}

}  // namespace vorn::MeetingProbe
