#pragma once
// Signals and files for the mixdown tests: tones, segment files as the recorder writes
// them, and measures of what a listener would hear (the level of one frequency).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "Audio/CAFWriter.hpp"
#include "Audio/LosslessCompressor.hpp"
#include "Platform/AudioFileReader.hpp"

namespace vorn::testing {

inline std::vector<float> tone(double frequency, double amplitude, double seconds, double rate = 48000) {
  std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * rate)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

inline std::vector<std::int16_t> toPCM16(const std::vector<float>& samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(samples[i], -1.0f, 32767.0f / 32768.0f) * 32768.0f));
  }
  return out;
}

// A sealed segment file of mono samples (16-bit PCM in CAF), optionally compressed in
// place to FLAC as the recorder does later.
inline void writeSegment(const std::filesystem::path& file, const std::vector<float>& samples, double rate = 48000,
                         bool flac = false) {
  std::filesystem::create_directories(file.parent_path());
  const std::vector<std::int16_t> pcm = toPCM16(samples);
  CAFWriter writer(file, rate);
  writer.append(pcm.data(), static_cast<std::int64_t>(pcm.size()));
  writer.finalize();
  if (flac && !LosslessCompressor::compressInPlace(file)) throw std::runtime_error("segment fixture: compression");
}

// Every frame of a file through the system's reader: one vector per channel.
inline std::vector<std::vector<float>> decodeChannels(const std::filesystem::path& file) {
  auto reader = AudioFileReader::system().open(file);
  const int channels = reader->processingFormat().channelCount;
  std::vector<std::vector<float>> out(static_cast<std::size_t>(channels));
  std::vector<float> buffer(static_cast<std::size_t>(65536 * channels));
  for (;;) {
    const std::int64_t n = reader->read(buffer.data(), 65536);
    if (n == 0) return out;
    for (std::int64_t f = 0; f < n; ++f) {
      for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(c)].push_back(buffer[static_cast<std::size_t>(f * channels + c)]);
    }
  }
}

// The amplitude of the `frequency` component of samples [first, first + count) (Goertzel).
inline double amplitudeAt(const std::vector<float>& samples, double frequency, std::size_t first, std::size_t count,
                          double rate = 48000) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = first; i < first + count && i < samples.size(); ++i) {
    const double s0 = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
}

}  // namespace vorn::testing
