#pragma once
// Meeting detection by polling: once per cycle one snapshot of the system, each client's
// classifier judges it, each client's state machine debounces the verdict, and every
// resulting event is logged ("joined" and "left" to the log file too, "sharing.started"
// and "sharing.stopped" only to the system log and standard error) and then handed to the
// stream.
//
// Every events() read starts a polling task of its own (on its own thread, inheriting the
// reader's task-local values) with its own classifiers and state machines starting idle;
// streams of one engine share only the snapshot provider. The first cycle runs at once;
// each later one follows the previous after `pollInterval` on the continuous clock, which
// counts through suspend. The stream's buffer is unbounded. The stream ends only when its
// consumer drops it or is cancelled while waiting; that cancels the task, which finishes
// the stream at the top of its next cycle (at once when asleep) without a further
// snapshot. A meeting open when the stream ends is not closed with `left`.
//
// The engine holds no mutable state; releasing it ends no stream already handed out.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "Engines/Detection/MeetingClientProfile.hpp"
#include "Engines/Detection/MeetingProbeSnapshot.hpp"
#include "Engines/DetectionEngine.hpp"

namespace vorn {

class ControlCenterAttributionMonitor;

class MeetingDetectionEngine final : public DetectionEngine {
 public:
  // Takes one snapshot of the system; called from the polling tasks, possibly at once.
  using SnapshotProvider = std::function<MeetingProbeSnapshot()>;

  // Without a provider, the engine makes one attribution monitor (removal delay 3 s),
  // shared by all its streams, and each cycle takes MeetingProbe::capture() with what the
  // monitor knows at the present wall-clock date.
  MeetingDetectionEngine(std::vector<MeetingClientProfile> profiles, std::chrono::nanoseconds pollInterval,
                         SnapshotProvider snapshotProvider);

  AsyncStream<DetectionEvent> events() override;

  const std::vector<MeetingClientProfile>& profiles() const { return profiles_; }
  std::chrono::nanoseconds pollInterval() const { return pollInterval_; }

 private:
  const std::vector<MeetingClientProfile> profiles_;
  const std::chrono::nanoseconds pollInterval_;
  const SnapshotProvider snapshotProvider_;
};

}  // namespace vorn
