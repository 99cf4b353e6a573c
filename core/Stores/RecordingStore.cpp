// The recording store's state, construction and the reads every other part shares.

#include "Stores/RecordingStore.hpp"

#include "Audio/PlaybackMixdown.hpp"
#include "Engines/Detection/BrowserPlatformHint.hpp"
#include "Engines/Detection/MeetingMuteCatalog.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn {

// The tasks reach the store through weak_from_this(), which needs a shared_ptr as owner. The
// constructor is public only for make_shared; its Passkey type is private, which leads callers
// through here.
std::shared_ptr<RecordingStore> RecordingStore::make(std::shared_ptr<CaptureEngine> capture,
                                                     std::shared_ptr<InferenceEngine> inference,
                                                     LiveEngineProvider liveEngine,
                                                     MicrophonePermissionGate micPermission,
                                                     VoiceprintsProvider voiceprintsProvider, Switch autoStopOnLeave,
                                                     MeetingMuteSyncGate muteSync, Switch muteMicOnMeetingStart) {
  return std::make_shared<RecordingStore>(Passkey(), std::move(capture), std::move(inference), std::move(liveEngine),
                                          std::move(micPermission), std::move(voiceprintsProvider),
                                          std::move(autoStopOnLeave), std::move(muteSync),
                                          std::move(muteMicOnMeetingStart));
}

// Members are initialised in the order the class declares them, so the three replaceable functions
// come before the engines. They get working defaults here, which the host may replace after
// construction.
RecordingStore::RecordingStore(Passkey, std::shared_ptr<CaptureEngine> capture,
                               std::shared_ptr<InferenceEngine> inference, LiveEngineProvider liveEngine,
                               MicrophonePermissionGate micPermission, VoiceprintsProvider voiceprintsProvider,
                               Switch autoStopOnLeave, MeetingMuteSyncGate muteSync, Switch muteMicOnMeetingStart)
    : platformHintProvider(BrowserPlatformHint::detect),
      wallClock(Date::now),
      mixdown(PlaybackMixdown::ensurePlaybackFileSerialized),
      capture_(std::move(capture)),
      inference_(std::move(inference)),
      liveEngineProvider_(std::move(liveEngine)),
      micPermission_(std::move(micPermission)),
      voiceprintsProvider_(std::move(voiceprintsProvider)),
      autoStopOnLeaveEnabled_(std::move(autoStopOnLeave)),
      muteSync_(std::move(muteSync)),
      muteMicOnMeetingStart_(std::move(muteMicOnMeetingStart)) {}

RecordingStore::~RecordingStore() { detectionTask_.cancel(); }

bool RecordingStore::stepOnMain(const Weak& weak, std::function<void(RecordingStore&)> step) {
  // Cancellation is only ever asked for on the main thread, so looking at the token inside
  // the step decides once and for all whether the step belongs to live work.
  const std::stop_token token = Cancellation::currentToken();
  try {
    return callOn(SerialExecutor::main(), [weak, token, step = std::move(step)] {
      if (token.stop_requested()) return false;
      // The store is locked only on the main thread and only for the length of the step, so a task
      // using this between waits does not keep it alive.
      auto store = weak.lock();
      if (!store) return false;
      step(*store);
      return true;
    });
  } catch (const CancellationError&) {
    return false;
  }
}

std::string RecordingStore::detectedSourceName(MeetingSource source) const {
  return detectedDisplayName(source, detectedPlatformHint_);
}

// Each condition can end the search: a running recording, a detected client, a mute control known
// for it, then the switch and the accessibility permission. toggleMute asks this for the
// microphone only.
std::optional<MeetingSource> RecordingStore::muteSyncTarget() const {
  if (!isRecording() || !detectedSource_) return std::nullopt;
  if (!MeetingMuteCatalog::control(*detectedSource_)) return std::nullopt;
  // A gate function that is not set counts as no, and the permission is looked up only when the
  // switch is on.
  if (muteSync_.enabled && muteSync_.enabled() && muteSync_.accessibilityGranted && muteSync_.accessibilityGranted()) {
    return detectedSource_;
  }
  return std::nullopt;
}

// A meeting still in progress is offered again after its recording ends, whether by stop() or by a
// failed start.
RecordingPhase RecordingStore::phaseAfterRecording() const {
  if (meetingInProgress_) return RecordingPhase::detected{*meetingInProgress_};
  return RecordingPhase::idle{};
}

// Only published values are set: no tick, capture or level task is started, so the elapsed time
// and levels stay as given.
void RecordingStore::loadDemoRecording(bool paused, std::int64_t elapsed, CaptureLevels demoLevels,
                                       std::optional<CaptureSourceKind> source, std::optional<UUID> meetingID,
                                       bool sharing, std::map<LiveTrack, LivePartial> partials) {
  phase.set(RecordingPhase::recording{paused});
  elapsedSeconds.set(elapsed);
  levels.set(demoLevels);
  activeSource.set(std::move(source));
  activeMeetingID.set(meetingID);
  isSharing.set(sharing);
  livePartials.set(std::move(partials));
}

}  // namespace vorn
