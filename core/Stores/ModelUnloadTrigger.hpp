#pragma once
// Unloading the speech models once nothing needs them: after every settled transcription
// of the recording store (or discarded take, or rolled-back start) and whenever the import
// queue drains, the host's unload action runs if nothing records, no meeting is being
// processed (queued transcriptions included) and no import is active. The test is made
// twice: when the hook fires and again in a job of its own on the main executor just
// before the action, since a recording or an import may begin in between.
//
// Thread: main only. The installed hook holds the three stores weakly (a store that is
// gone counts as busy, so the action is never called again) and the action strongly.

#include <functional>
#include <memory>

#include "Stores/ImportStore.hpp"
#include "Stores/MeetingStore.hpp"
#include "Stores/RecordingStore.hpp"

namespace vorn {

namespace ModelUnloadPolicy {
// True exactly when all three are false.
inline bool shouldUnload(bool isRecording, bool hasProcessingMeetings, bool hasActiveImports) {
  return !isRecording && !hasProcessingMeetings && !hasActiveImports;
}
}  // namespace ModelUnloadPolicy

namespace ModelUnloadTrigger {
// Sets one hook as onTranscriptionSettled of the recording store and the import store,
// dropping whatever was set there before. Call once, after the stores are made.
void install(const std::shared_ptr<RecordingStore>& recording, const std::shared_ptr<ImportStore>& imports,
             const std::shared_ptr<MeetingStore>& meetings, std::function<void()> unload);
}  // namespace ModelUnloadTrigger

}  // namespace vorn
