#pragma once
// Writes 16-bit PCM WAV files of our own making: a 44-byte header with format 1 for up to
// two channels, WAVE_FORMAT_EXTENSIBLE (a 68-byte header) above two. The sizes in the
// header are patched after every span written, so the file is a complete WAV file
// whenever a write has returned. Writes go through FileIO::current(). Used by one thread
// at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/FileIO.hpp"

namespace vorn {

class WavWriter {
 public:
  // A write that would take the file past the 4 GiB a WAV header can count.
  class TooLarge : public std::length_error {
   public:
    TooLarge() : std::length_error("a WAV file cannot hold more than 4 GiB") {}
  };

  // The header for `dataBytes` bytes of samples.
  static std::string header(std::uint32_t sampleRate, int channels, std::uint32_t dataBytes);
  // A float as a 16-bit sample: round(x × 32768), halves away from zero, clipped to
  // -32768 ... 32767 (NaN gives 0), so a 16-bit source comes back bit-exact.
  static std::int16_t sampleFromFloat(float value);

  // Creates `file` (an existing one is replaced) with the header of an empty file. Throws
  // std::invalid_argument for no channels, more than 65,535, or a rate of 0; the file
  // layer's error when the file cannot be written.
  WavWriter(std::filesystem::path file, std::uint32_t sampleRate, int channels);
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends `frames` interleaved frames and patches the sizes. A write that fails
  // part-way is cut back to the last whole frame before it; the error is then thrown.
  void write(const std::int16_t* interleaved, std::int64_t frames);
  // The same from floats, each through sampleFromFloat().
  void writeFloats(const float* interleaved, std::int64_t frames);
  // Closes the file; later writes throw std::logic_error.
  void close();

  std::int64_t framesWritten() const { return frames_; }
  int channels() const { return channels_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<WritableFile> file_;
  std::uint32_t headerBytes_;
  int channels_;
  std::int64_t frames_ = 0;
};

}  // namespace vorn
