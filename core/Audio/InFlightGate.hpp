#pragma once
// One listening-file mixdown per audio folder at a time, whoever asks: the recording
// store after a stop, an import, playback and export all go through the process-wide
// gate (PlaybackMixdown::gate()). A caller that arrives while a mixdown of the same
// folder runs waits for it and receives its file or its very error; the entry goes as
// soon as its starter has the result, so a later call starts afresh (and finds the file
// already made, or tries again after a failure).
//
// The work runs on a thread of its own, never the caller's, and is not cancelled when a
// waiting caller is: waiting is not cancellable either. Folders are keyed by their
// absolute path in normal form (normalPath), so "a/b", "a/./b/" and "a/c/../b" share one
// mixdown, and the work is given that same path, never a caller's own spelling.
// Different folders mix in parallel. Safe to call from any thread; run() blocks until the
// mixdown is over, so the main thread hands it to a task.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::PlaybackMixdown {

class InFlightGate {
 public:
  using Work = std::function<std::filesystem::path(const std::filesystem::path& audioFolder)>;

  // A gate running `work` for each folder (the mixdown, for the shared gate).
  explicit InFlightGate(Work work);
  InFlightGate(const InFlightGate&) = delete;
  InFlightGate& operator=(const InFlightGate&) = delete;

  // The work's result for `audioFolder`, joining a run already under way; rethrows the
  // run's exception (the same object for every caller of that run).
  std::filesystem::path run(const std::filesystem::path& audioFolder);

  // How many folders have a run whose starter has not yet taken its result.
  std::size_t inFlight() const;

  // The key of a folder: its absolute path in normal form, without a trailing separator.
  static std::string key(const std::filesystem::path& audioFolder);

 private:
  struct Run;

  Work work_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Run>> tasks_;
};

}  // namespace vorn::PlaybackMixdown
