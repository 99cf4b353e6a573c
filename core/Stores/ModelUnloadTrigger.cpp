/*
 * Gives two stores one shared closure: when either reports a settled transcription, it asks all
 * three stores whether they are idle and, if so, queues a second check that runs the host's
 * action.
 */
#include "Stores/ModelUnloadTrigger.hpp"

#include <algorithm>

#include "Infra/Concurrency/SerialExecutor.hpp"

namespace vorn::ModelUnloadTrigger {

namespace {

// The closure holding this struct is stored inside two of these stores, so strong pointers here
// would form a cycle that keeps them alive.
struct Watched {
  std::weak_ptr<RecordingStore> recording;
  std::weak_ptr<ImportStore> imports;
  std::weak_ptr<MeetingStore> meetings;

  bool isIdle() const {
    auto recordingStore = recording.lock();
    auto importStore = imports.lock();
    auto meetingStore = meetings.lock();
    if (!recordingStore || !importStore || !meetingStore) return false;
    const auto& list = meetingStore->meetings.value();
    const bool processing = std::any_of(list.begin(), list.end(), [](const Meeting& meeting) {
      return meeting.state.is<MeetingState::processing>();
    });
    return ModelUnloadPolicy::shouldUnload(recordingStore->isRecording(), processing, importStore->hasActiveJobs());
  }
};

}  // namespace

void install(const std::shared_ptr<RecordingStore>& recording, const std::shared_ptr<ImportStore>& imports,
             const std::shared_ptr<MeetingStore>& meetings, std::function<void()> unload) {
  auto hook = [watched = Watched{recording, imports, meetings}, unload = std::move(unload)] {
    if (!watched.isIdle()) return;
    // The job takes its own copies, so it stays valid if the hook is replaced before it runs.
    SerialExecutor::main().post([watched, unload] {
      if (watched.isIdle() && unload) unload();
    });
  };
  recording->onTranscriptionSettled = hook;
  imports->onTranscriptionSettled = hook;
}

}  // namespace vorn::ModelUnloadTrigger
