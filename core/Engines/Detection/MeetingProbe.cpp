/*
 * Gathers the raw material of meeting detection by asking four platform services and turning their
 * partly filled records into plain snapshot values. `capture` runs the queries one after another,
 * so the lists are not one atomic picture: a process may be in one and already gone from the next.
 * The list functions share a pattern: a failed query gives an empty list, a record lacking what
 * identifies it is dropped, and other gaps get neutral defaults. Nothing is kept between calls
 * except the constant set of assertion types.
 */
#include "Engines/Detection/MeetingProbe.hpp"

#include <unordered_map>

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

MeetingProbeSnapshot capture(std::optional<std::vector<std::string>> screenCaptureAttributions,
                             std::vector<std::string>* assertionSources) {
  MeetingProbeSnapshot snapshot;
  snapshot.audioProcesses = captureAudioProcesses();
  snapshot.powerAssertions = captureAssertions(assertionSources);
  snapshot.windows = captureWindows();
  // A frame without positive width and height counts as no screen, so a screen taken here has an
  // area above zero.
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
    // Without a pid or identifier a process could be neither addressed nor matched to a client, so
    // it is dropped; `reserve` above is therefore only an upper bound.
    if (!record.pid || !record.bundleID || record.bundleID->empty()) continue;
    // The identifier is moved out of the record, which is why the records are walked by non-const
    // reference and not read again afterwards.
    processes.push_back({.bundleID = std::move(*record.bundleID),
                         .pid = *record.pid,
                         .isRunning = record.isRunning.value_or(false),
                         .isRunningInput = record.isRunningInput.value_or(false),
                         .isRunningOutput = record.isRunningOutput.value_or(false)});
  }
  return processes;
}

std::vector<MeetingProbeSnapshot::PowerAssertion> captureAssertions(std::vector<std::string>* sources) {
  std::vector<MeetingProbeSnapshot::PowerAssertion> assertions;
  auto records = PowerAssertions::current().assertions();
  if (!records) return assertions;
  const auto& interesting = interestingAssertionTypes();
  const RunningApplications& applications = RunningApplications::current();
  // A holder's identifier is asked for once however many assertions it holds.
  std::unordered_map<std::int32_t, std::optional<std::string>> byPid;
  for (PowerAssertionRecord& record : *records) {
    // Filtering comes before any identifier lookup, so holders of other assertion types cost no
    // query.
    if (!record.type || !interesting.contains(*record.type)) continue;
    std::string processName = record.processName.value_or("");
    std::optional<std::string> bundleID;
    if (record.pid) {
      // An empty answer is remembered too: a pid that belongs to no known application and holds
      // three assertions is looked up once, and the later two find the stored empty value.
      auto [known, added] = byPid.try_emplace(*record.pid);
      if (added) known->second = applications.bundleIdentifier(*record.pid);
      bundleID = known->second;
    } else if (!processName.empty()) {
      // The name is only a fallback for a missing pid; a holder whose pid gives no identifier is
      // not tried again by name. This must run before `processName` is moved below.
      bundleID = applications.bundleIdentifierForName(processName);
    }
    assertions.push_back({.processName = std::move(processName),
                          .pid = record.pid.value_or(0),
                          .bundleID = std::move(bundleID),
                          .name = record.name.value_or(""),
                          .type = std::move(*record.type)});
    // Pushed only together with an assertion, which keeps both lists in step. The vector is
    // appended to, not cleared, so indices match only if the caller passes it in empty.
    if (sources) sources->push_back(std::move(record.source));
  }
  return assertions;
}

std::vector<MeetingProbeSnapshot::Window> captureWindows() {
  std::vector<MeetingProbeSnapshot::Window> windows;
  auto records = WindowServer::current().onScreenWindows();
  if (!records) return windows;
  windows.reserve(records->size());
  for (WindowRecord& record : *records) {
    // The owner is the one thing a window must have; a record without layer, size or title is
    // still listed.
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
