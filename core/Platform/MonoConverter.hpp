#pragma once
// Turns interleaved float frames of any channel count and rate into mono float samples at a
// target rate: first the mean of the channels (so a call recorded one side per channel
// keeps both sides), then resampling (libswresample on Linux). The output is the same
// however the input is cut into pieces. One converter per stream, used by one thread at a
// time.

#include <cstdint>
#include <memory>
#include <vector>

namespace vorn {

class MonoConverter {
 public:
  // Throws std::invalid_argument for a rate that is not positive and finite or a channel
  // count below 1.
  static std::unique_ptr<MonoConverter> make(double inputRate, int inputChannels, double targetRate);

  virtual ~MonoConverter() = default;

  // Converts `frames` interleaved input frames and appends the mono samples that are ready
  // to `out` (a resampler holds a few back until it has seen what follows them).
  virtual void push(const float* interleaved, std::int64_t frames, std::vector<float>& out) = 0;
  // Appends what is held back; the stream is then complete and push() may not follow.
  virtual void finish(std::vector<float>& out) = 0;
};

}  // namespace vorn
