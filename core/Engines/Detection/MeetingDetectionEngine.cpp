/*
 * Connects the system probe to a stream of detection events. events() starts a task running
 * poll(), which passes each snapshot through a classifier and a state machine per client, then
 * logs and yields what comes out. The classifiers and machines are locals of poll(), so streams
 * cannot disturb each other's debouncing. Within a cycle, events follow the order of the profiles.
 */
#include "Engines/Detection/MeetingDetectionEngine.hpp"

#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/ClientDetectionStateMachine.hpp"
#include "Engines/Detection/ControlCenterAttributionMonitor.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Logging/VornLog.hpp"

namespace vorn {

namespace {

constexpr double kAttributionRemovalDelay = 3;

// std::function needs a copyable target and the monitor cannot be copied, hence the shared
// pointer. The engine and its polling tasks hold copies of this provider; the monitor, and with it
// the log command, lives until the last one is gone.
MeetingDetectionEngine::SnapshotProvider defaultProvider() {
  auto monitor = std::make_shared<ControlCenterAttributionMonitor>(kAttributionRemovalDelay);
  return [monitor] { return MeetingProbe::capture(monitor->current(Date::now())); };
}

void logEvent(const DetectionEvent& event) {
  const LogMetadata metadata{{"source", LogValue::tag(event.source())}};
  if (event.is<DetectionEvent::joined>()) {
    VornLog::detection.notice("joined", metadata, std::nullopt, true);
  } else if (event.is<DetectionEvent::left>()) {
    VornLog::detection.notice("left", metadata, std::nullopt, true);
  } else if (event.is<DetectionEvent::sharingStarted>()) {
    VornLog::detection.notice("sharing.started", metadata);
  } else {
    VornLog::detection.notice("sharing.stopped", metadata);
  }
}

// One stream's polling loop; owns its classifiers and state machines.
void poll(const std::vector<MeetingClientProfile>& profiles, std::chrono::nanoseconds pollInterval,
          const MeetingDetectionEngine::SnapshotProvider& snapshotProvider,
          const AsyncStream<DetectionEvent>::Continuation& continuation) {
  std::vector<AudioProcessMeetingAdapter> adapters;
  std::vector<ClientDetectionStateMachine> machines;
  adapters.reserve(profiles.size());
  machines.reserve(profiles.size());
  // Both vectors are filled in the same order, so index i below pairs a client's classifier with
  // its own state machine.
  for (const MeetingClientProfile& profile : profiles) {
    adapters.emplace_back(profile);
    machines.emplace_back(profile);
  }
  while (!Cancellation::isCancelled()) {
    const MeetingProbeSnapshot snapshot = snapshotProvider();
    // Read once, after the snapshot, so that all machines measure their durations against the same
    // instant.
    const ClockInstant now = ContinuousClock::current().now();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
      for (const DetectionEvent& event : machines[i].ingest(adapters[i].classify(snapshot), now)) {
        logEvent(event);
        continuation.yield(event);
      }
    }
    try {
      // The pause comes on top of the cycle's work: a 2 s interval and a 0.3 s snapshot start
      // cycles 2.3 s apart.
      sleepFor(pollInterval);
    } catch (const CancellationError&) {
      // Noticed at the top of the loop.
    }
  }
  continuation.finish();
}

}  // namespace

MeetingDetectionEngine::MeetingDetectionEngine(std::vector<MeetingClientProfile> profiles,
                                               std::chrono::nanoseconds pollInterval,
                                               SnapshotProvider snapshotProvider)
    : profiles_(std::move(profiles)),
      pollInterval_(pollInterval),
      snapshotProvider_(snapshotProvider ? std::move(snapshotProvider) : defaultProvider()) {}

AsyncStream<DetectionEvent> MeetingDetectionEngine::events() {
  auto [stream, continuation] = AsyncStream<DetectionEvent>::make(StreamBuffering::unbounded());
  // (An init-capture: clang before 16 cannot capture a structured binding.)
  DetachedTask<void> task([profiles = profiles_, pollInterval = pollInterval_, provider = snapshotProvider_,
                           continuation = continuation] { poll(profiles, pollInterval, provider, continuation); });
  continuation.onTermination([task] { task.cancel(); });
  // A structured binding is not moved implicitly on return; without std::move this would ask for a
  // copy.
  return std::move(stream);
}

}  // namespace vorn
