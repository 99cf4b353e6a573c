#pragma once
// The waveform of an audio file: at most 240 bars (peaks), each the loudest sample of one
// stretch of the file at 8 kHz mono, scaled so the loud end of the meeting fills the
// strip; and the sidecar "waveform.peaks" beside the file that keeps them, so a later
// opening reads 240 numbers instead of decoding the whole recording again.
//
// Nothing here throws, logs or reports: what cannot be read or written becomes the
// absence of stored peaks (they are computed instead) or an empty list (no waveform).
// Every function is a pure function of the file system and its arguments and may run on
// any thread; they block on file work, so keep them off the main thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn {

namespace Waveform {

inline constexpr std::size_t kMaxPeaks = 240;
inline constexpr double kSampleRate = 8000;

// The peaks of `file`: 0 to 240 values in [0, 1], empty when the file cannot be opened or
// holds no audio. Decoding stops once 240 bars are full.
std::vector<float> computePeaks(const std::filesystem::path& file);

// The stored peaks while the sidecar still describes `file`, else computePeaks(file),
// stored in a new sidecar when not empty.
std::vector<float> extractPeaks(const std::filesystem::path& file);

// The scaling of computePeaks: every bucket peak divided by the reference level (the
// entry at index min(n - 1, floor(n * 0.98)) of the sorted list, at least 0.0001),
// capped at 1.
std::vector<float> normalized(std::vector<float> peaks);

}  // namespace Waveform

namespace WaveformSidecar {

inline constexpr std::string_view kFileName = "waveform.peaks";

struct Fingerprint {
  std::uint64_t size = 0;
  std::int64_t mtimeMs = 0;  // modification time, ms since 1970 UTC, truncated toward zero
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The file's size and modification time; none when they cannot be read.
std::optional<Fingerprint> fingerprint(const std::filesystem::path& file);

// Where the sidecar of `audioFile` lives: "waveform.peaks" in the same folder.
std::filesystem::path location(const std::filesystem::path& audioFile);

// The stored peaks when the sidecar is version 1 and carries `audioFile`'s current
// fingerprint; none otherwise (missing, unreadable, malformed, stale).
std::optional<std::vector<float>> read(const std::filesystem::path& audioFile);

// Replaces the sidecar atomically with `peaks` and `audioFile`'s fingerprint read now.
// Does nothing when the list is empty, the file has no fingerprint, a peak is not finite
// or the folder cannot be written.
void write(const std::vector<float>& peaks, const std::filesystem::path& audioFile);

}  // namespace WaveformSidecar

}  // namespace vorn
