/*
 * Filters the recorder's process list down to one entry per bundle identifier, keeping nothing
 * between calls.
 */
#include "Audio/AudioSourceCatalog.hpp"

#include <algorithm>

#include "Audio/ProcessTapRecorder.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn::AudioSourceCatalog {

std::vector<AudioApp> appsPlayingAudio() {
  std::vector<ProcessTapRecorder::AudioProcess> processes;
  try {
    processes = ProcessTapRecorder::listAudioProcesses();
  } catch (const ProcessTapRecorder::TapError&) {
    // Only TapError becomes an empty list; other exceptions reach the caller.
    return {};
  }
  const std::int32_t self = ProcessInfo::current().processIdentifier();
  std::vector<AudioApp> apps;
  for (const auto& process : processes) {
    // Filtering comes before the duplicate check: if pid 40 is silent and pid 52 with the same
    // identifier plays, the entry carries 52.
    if (!process.isRunningOutput || process.pid == self || process.bundleID.empty()) continue;
    const bool taken = std::any_of(apps.begin(), apps.end(), [&](const AudioApp& app) { return app.bundleID == process.bundleID; });
    if (!taken) apps.push_back({process.bundleID, process.pid});
  }
  return apps;
}

}  // namespace vorn::AudioSourceCatalog
