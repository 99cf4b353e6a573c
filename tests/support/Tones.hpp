#pragma once
// Tones for tests that play into a sound server and measure what was recorded: a raw tone
// file (or one of seeded noise), a `pacat` child playing it into a sink under a chosen
// "application.id", and the measurements a person would make by ear (a tone's level and
// frequency, a signal's RMS).

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ChildProcess.hpp"

namespace vorn::testing {

// `seconds` of a sine of `frequency` Hz and `peak` (full scale 1) as 16-bit mono
// little-endian samples at `rate`.
inline void writeTone(const std::filesystem::path& file, double frequency, double peak, double seconds,
                      int rate = 48000) {
  std::ofstream out(file, std::ios::binary);
  const auto frames = static_cast<std::int64_t>(seconds * rate);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames));
  for (std::int64_t i = 0; i < frames; ++i) {
    samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
        std::lround(peak * 32767.0 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate)));
  }
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

// `seconds` of white noise, uniform up to `peak` (full scale 1) and drawn from `seed`, as
// 16-bit mono little-endian samples at `rate`. Unlike a tone it never repeats itself, so a
// stretch of it skipped or repeated shows against a recording of it, whatever its length.
// Its RMS level is peak / √3. Returns the samples written.
inline std::vector<std::int16_t> writeNoise(const std::filesystem::path& file, double peak, double seconds, std::uint32_t seed,
                       int rate = 48000) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937 draw(seed);
  const auto largest = static_cast<std::int64_t>(std::lround(peak * 32767));
  std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate));
  for (std::int16_t& sample : samples) {
    sample = static_cast<std::int16_t>(static_cast<std::int64_t>(draw() % static_cast<std::uint32_t>(2 * largest + 1)) - largest);
  }
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  return samples;
}

inline bool pacatInstalled() { return ::access("/usr/bin/pacat", X_OK) == 0; }

// A `pacat` child playing a tone file (48 kHz mono 16-bit) into `sink`, its stream
// carrying "application.id" `applicationID`. It ends with the file, or when released. It
// asks for a latency of `latencyMs`, 200 ms unless told, so a null sink it plays into
// renders (and its monitor delivers) in blocks that short from the start rather than
// seconds at a time, while it keeps enough queued not to run dry on a busy machine.
// `server`, when given, is the server it plays on rather than the one in force.
inline std::unique_ptr<ChildProcess> playTone(const std::filesystem::path& file, const std::string& applicationID,
                                              const std::string& sink = "speakers", const std::string& server = {},
                                              int latencyMs = 200) {
  std::vector<std::string> arguments{"--playback", "--raw", "--format=s16le", "--rate=48000", "--channels=1",
                                     "--latency-msec=" + std::to_string(latencyMs), "--device=" + sink,
                                     "--property=application.id=" + applicationID, file.string()};
  if (!server.empty()) arguments.insert(arguments.begin(), "--server=" + server);
  return ChildProcessLauncher::system().launch(
      {.executable = "/usr/bin/pacat", .arguments = std::move(arguments), .onOutput = {}, .onExit = {}});
}

// Runs `pactl` with `arguments` against the server in force; true when it succeeded.
inline bool pactl(std::vector<std::string> arguments) {
  auto child = ChildProcessLauncher::system().launch(
      {.executable = "/usr/bin/pactl", .arguments = std::move(arguments), .onOutput = {}, .onExit = {}});
  return child->waitUntilExit() == ChildProcessExit{ChildProcessExit::Reason::exit, 0};
}

// Runs `pactl` with `arguments` against the server in force: what it printed, or none when
// it failed.
inline std::optional<std::string> pactlOutput(std::vector<std::string> arguments) {
  auto printed = std::make_shared<std::string>();
  auto child = ChildProcessLauncher::system().launch(
      {.executable = "/usr/bin/pactl",
       .arguments = std::move(arguments),
       .onOutput = [printed](std::string_view bytes) { printed->append(bytes); },
       .onExit = {}});
  if (child->waitUntilExit() != ChildProcessExit{ChildProcessExit::Reason::exit, 0}) return std::nullopt;
  return *printed;
}

inline double rms(const std::vector<std::int16_t>& samples, std::size_t first = 0, std::size_t count = SIZE_MAX) {
  const std::size_t end = std::min(samples.size(), count == SIZE_MAX ? samples.size() : first + count);
  double sum = 0;
  for (std::size_t i = first; i < end; ++i) sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
  return end > first ? std::sqrt(sum / static_cast<double>(end - first)) : 0;
}

inline double decibels(double amplitude) { return 20 * std::log10(amplitude); }

// The index of the first sample of a tone of peak 0.5 after silence: the first whose
// magnitude passes a quarter of full scale (within a quarter period of the onset).
inline std::optional<std::size_t> onsetIndex(const std::vector<std::int16_t>& samples) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(static_cast<int>(samples[i])) > 8192) return i;
  }
  return std::nullopt;
}

// The amplitude of the `frequency` component of samples[first, first + count), through a
// Hann-windowed Goertzel filter (a pure sine of peak p reads p).
inline double toneAmplitude(const std::vector<std::int16_t>& samples, double rate, double frequency, std::size_t first,
                            std::size_t count) {
  count = std::min(count, samples.size() - std::min(first, samples.size()));
  if (count < 2) return 0;
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double coefficient = 2 * std::cos(w);
  double s1 = 0, s2 = 0, windowSum = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(count - 1));
    windowSum += window;
    const double s0 = window * samples[first + i] / 32768.0 + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / windowSum;
}

// The frequency between `low` and `high` with the strongest component, to 0.1 Hz.
inline double dominantFrequency(const std::vector<std::int16_t>& samples, double rate, double low, double high,
                                std::size_t first, std::size_t count) {
  double best = low, bestAmplitude = -1;
  for (double f = low; f <= high; f += 1.0) {
    const double a = toneAmplitude(samples, rate, f, first, count);
    if (a > bestAmplitude) bestAmplitude = a, best = f;
  }
  for (double f = best - 1; f <= best + 1; f += 0.1) {
    const double a = toneAmplitude(samples, rate, f, first, count);
    if (a > bestAmplitude) bestAmplitude = a, best = f;
  }
  return best;
}

}  // namespace vorn::testing
