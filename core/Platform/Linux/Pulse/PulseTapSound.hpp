#pragma once
// Whether a tap's audio carries sound, for the sum of its streams (PulseTapMixer.hpp).

#include <algorithm>
#include <cstdint>

namespace vorn::pulse {

inline bool silent(const float* samples, std::int64_t count) {
  return std::all_of(samples, samples + count, [](float sample) { return sample == 0.0f; });
}

// The frames among `frames` that carry sound: any sample that is not exact zero.
inline std::int64_t soundFrames(const float* samples, std::int64_t frames, int channels) {
  std::int64_t sound = 0;
  for (std::int64_t i = 0; i < frames; ++i, samples += channels) sound += silent(samples, channels) ? 0 : 1;
  return sound;
}

}  // namespace vorn::pulse
