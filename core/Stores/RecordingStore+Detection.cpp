// Meetings that detection reports: a joined meeting is offered for recording (with a
// prompt at most once per client every ten minutes), a left one withdraws the offer and may
// stop a recording started for it, screen sharing switches a flag.

#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Services/Notifier.hpp"
#include "Stores/RecordingStore.hpp"
#include "Stores/RecordingTexts.hpp"

namespace vorn {

namespace {

constexpr double kJoinPromptInterval = 600;  // seconds

}  // namespace

void RecordingStore::startDetection(std::shared_ptr<DetectionEngine> engine, std::shared_ptr<MeetingStore> meetings) {
  detectionTask_.cancel();
  detectionTask_ = DetachedTask<>([weak = weak_from_this(), engine = std::move(engine), meetings = std::move(meetings)] {
    auto events = engine->events();
    while (auto event = events.next()) {
      if (!stepOnMain(weak, [event = *event, meetings](RecordingStore& store) { store.handle(event, meetings); })) {
        return;
      }
    }
  });
}

void RecordingStore::simulateDetection(MeetingSource source) {
  if (phase.value().is<RecordingPhase::idle>()) phase.set(RecordingPhase::detected{source});
}

void RecordingStore::handle(const DetectionEvent& event, const std::shared_ptr<MeetingStore>& meetings) {
  if (event.is<DetectionEvent::sharingStarted>()) {
    if (!isSharing.value()) isSharing.set(true);
    return;
  }
  if (event.is<DetectionEvent::sharingStopped>()) {
    if (isSharing.value()) isSharing.set(false);
    return;
  }

  const MeetingSource source = event.source();
  if (event.is<DetectionEvent::joined>()) {
    meetingInProgress_ = source;
    if (!phase.value().is<RecordingPhase::idle>()) return;
    detectedPlatformHint_ = platformHintProvider ? platformHintProvider(source) : std::nullopt;
    phase.set(RecordingPhase::detected{source});
    const Date now = wallClock ? wallClock() : Date::now();
    if (auto last = joinPromptedAt_.find(source); last != joinPromptedAt_.end()) {
      if (now.timeIntervalSinceReferenceDate - last->second.timeIntervalSinceReferenceDate < kJoinPromptInterval) {
        return;
      }
    }
    joinPromptedAt_.insert_or_assign(source, now);
    Notifier::notify("vorn.meeting.joined", RecordingTexts::meetingDetected(detectedSourceName(source)),
                     RecordingTexts::meetingDetectedBody());
    return;
  }

  // Left: any client's leave withdraws the offer, whichever client was offered.
  meetingInProgress_.reset();
  if (isSharing.value()) isSharing.set(false);
  Notifier::remove("vorn.meeting.joined");
  if (phase.value().is<RecordingPhase::detected>()) {
    phase.set(RecordingPhase::idle{});
    detectedPlatformHint_.reset();
    return;
  }
  if (!isRecording()) return;
  if (recordingFromDetection_ && autoStopOnLeaveEnabled_ && autoStopOnLeaveEnabled_()) {
    const std::string name = detectedSourceName(source);
    detectedPlatformHint_.reset();
    stop(meetings);
    Notifier::notify("vorn.meeting.left", RecordingTexts::meetingEnded(name), RecordingTexts::meetingEndedBody());
  }
}

}  // namespace vorn
