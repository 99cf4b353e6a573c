#pragma once
// The applications playing sound right now, one entry per application, for the host to
// offer as the system-audio source of a recording (CaptureSourceKind::microphoneAndApp).
// Reads the same process list as the process-tap recorder. Safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::AudioSourceCatalog {

struct AudioApp {
  std::string bundleID;  // never empty
  std::int32_t pid = 0;  // of the application's first playing process in the system's list
  friend bool operator==(const AudioApp&, const AudioApp&) = default;
};

// In the system's order: each process that plays now, is not this program and has a
// bundle identifier, the first of each identifier only. Empty when the list cannot be read.
std::vector<AudioApp> appsPlayingAudio();

}  // namespace vorn::AudioSourceCatalog
