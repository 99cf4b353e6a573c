#pragma once
// Where a voice sample goes: every input buffer is mixed to mono (the mean of the
// channels), measured for the level meter and written to a 16-bit mono WAV file at the
// input's rate. consume() runs on the sound system's thread; the file is guarded by a lock
// that close() takes too, so nothing is written after close() returns. The level and the
// frame count are read from any thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "Audio/WavWriter.hpp"
#include "Platform/AudioInput.hpp"

namespace vorn {

class SpeechSampleSink {
 public:
  // Throws CaptureError::microphoneSilent when `inputFormat` has no usable rate or
  // channels; the file layer's error when the file cannot be created.
  SpeechSampleSink(const std::filesystem::path& url, const AudioInputFormat& inputFormat);

  void consume(const AudioInputBuffer& buffer);
  // The last buffer's level, 0 ... 1: its RMS × 8, capped at 1.
  double latestLevel() const;
  std::uint64_t framesWritten() const { return written_.load(std::memory_order_relaxed); }
  // Closes the file; later buffers are measured but not written.
  void close();

 private:
  int channels_;
  std::vector<float> mono_;
  std::vector<std::int16_t> samples_;
  std::mutex lock_;
  std::unique_ptr<WavWriter> file_;
  std::atomic<std::uint64_t> levelBits_{0};
  std::atomic<std::uint64_t> written_{0};
};

}  // namespace vorn
