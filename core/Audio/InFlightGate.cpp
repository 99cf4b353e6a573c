#include "Audio/InFlightGate.hpp"

#include <optional>

#include "Audio/NormalPath.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"

namespace vorn::PlaybackMixdown {

struct InFlightGate::Run {
  // Written by the run's thread before it ends; read by callers after wait().
  std::optional<std::filesystem::path> file;
  std::exception_ptr error;
  DetachedTask<> task;
};

InFlightGate::InFlightGate(Work work) : work_(std::move(work)) {}

std::string InFlightGate::key(const std::filesystem::path& audioFolder) { return normalPath(audioFolder).string(); }

std::filesystem::path InFlightGate::run(const std::filesystem::path& givenFolder) {
  // The work runs on the path it is keyed by: callers who spelled the folder differently
  // share one run, which must not depend on whose spelling came first.
  const std::filesystem::path audioFolder = normalPath(givenFolder);
  const std::string folderKey = audioFolder.string();
  std::shared_ptr<Run> joined;
  std::shared_ptr<Run> started;
  {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(folderKey);
    if (found != tasks_.end()) {
      joined = found->second;
    } else {
      started = std::make_shared<Run>();
      // The body lets go of `state` before its end is announced, so the cycle through
      // `task` is broken once the run is over.
      started->task = DetachedTask<>([state = started, work = work_, folder = audioFolder] {
        try {
          state->file = work(folder);
        } catch (...) {
          state->error = std::current_exception();
        }
      });
      tasks_.emplace(folderKey, started);
    }
  }

  const std::shared_ptr<Run>& run = joined ? joined : started;
  run->task.wait();
  if (started) {
    std::lock_guard lock(mutex_);
    auto found = tasks_.find(folderKey);
    if (found != tasks_.end() && found->second == started) tasks_.erase(found);
  }
  if (run->error) std::rethrow_exception(run->error);
  return *run->file;
}

std::size_t InFlightGate::inFlight() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

}  // namespace vorn::PlaybackMixdown
