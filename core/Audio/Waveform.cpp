/*
 * Reduces a recording to a short row of loudness bars and keeps them as JSON next to it.
 * extractPeaks() asks the sidecar first, which answers only while the recording's size and
 * modification time equal the stored ones; otherwise computePeaks() decodes the file and the
 * result is stored. computePeaks() opens the file twice, once for the length and rate that fix the
 * samples per bar, and once to decode.
 */
#include "Audio/Waveform.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <system_error>

#include "Audio/NormalPath.hpp"
#include "Audio/TrackStream.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn {

namespace {

// The floor of the reference level: a silent file stays at 0 instead of being blown up
// to full-scale noise.
constexpr float kReferenceFloor = 0.0001f;
// The sidecar is a few kilobytes; anything much larger is not ours.
constexpr std::uintmax_t kSidecarReadLimit = 64 * 1024;

struct Payload {
  std::int64_t version = 1;
  std::uint64_t sourceSize = 0;
  std::int64_t sourceMtimeMs = 0;
  std::vector<float> peaks;
};

}  // namespace

template <>
struct JsonCoding<Payload> {
  static void encode(JsonWriter& out, const Payload& p) {
    out.writeObject([&](JsonObjectWriter& o) {
      o.field("version", p.version);
      o.field("sourceSize", static_cast<std::int64_t>(p.sourceSize));
      o.field("sourceMtimeMs", p.sourceMtimeMs);
      o.field("peaks", p.peaks);
    });
  }
  static Payload decode(const JsonReader& in) {
    const auto o = in.object();
    Payload p;
    p.version = o.required<std::int64_t>("version");
    const std::int64_t size = o.required<std::int64_t>("sourceSize");
    // The cast below would turn a negative size into a huge one.
    if (size < 0) in.fail("sourceSize is negative.");
    p.sourceSize = static_cast<std::uint64_t>(size);
    p.sourceMtimeMs = o.required<std::int64_t>("sourceMtimeMs");
    p.peaks = o.required<std::vector<float>>("peaks");
    return p;
  }
};

std::vector<float> Waveform::normalized(std::vector<float> peaks) {
  if (peaks.empty()) return peaks;
  std::vector<float> sorted = peaks;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t count = sorted.size();
  // For 240 peaks the index is 235, so the four entries above it are the ones the cap is for: a
  // single loud bang does not flatten the rest of the strip.
  const auto scaled = static_cast<std::size_t>(static_cast<double>(count) * 0.98);
  float reference = sorted[std::min(count - 1, scaled)];
  // Negated so that a NaN reference falls back to the floor too.
  if (!(reference > kReferenceFloor)) reference = kReferenceFloor;
  for (float& peak : peaks) {
    const float quotient = peak / reference;
    peak = quotient > 1.0f ? 1.0f : quotient;
  }
  return peaks;
}

std::vector<float> Waveform::computePeaks(const std::filesystem::path& file) {
  std::int64_t length = 0;
  double rate = 0;
  try {
    auto audio = AudioFileReader::current().open(file);
    length = audio->length();
    rate = audio->processingFormat().sampleRate;
  } catch (const std::exception&) {
    return {};
  }
  if (length <= 0 || !(rate > 0)) return {};
  // The length in samples after conversion to 8 kHz, taken from the reader's stated length before
  // anything is decoded.
  const double exact = static_cast<double>(length) / rate * kSampleRate;
  if (!(exact >= 1)) return {};
  const auto samples = static_cast<std::int64_t>(exact);
  // One minute is 480,000 samples, so 2,000 per bar. The division rounds down: 1,000 samples give
  // bars of 4, and the 240th is full after 960, leaving the last 40 out. Below 240 samples each
  // bar is one sample and there are fewer bars.
  const std::int64_t bucket = std::max<std::int64_t>(1, samples / static_cast<std::int64_t>(kMaxPeaks));

  std::vector<float> peaks;
  peaks.reserve(kMaxPeaks);
  float peak = 0;
  std::int64_t count = 0;
  try {
    PlaybackMixdown::TrackStream::streamMono(file, kSampleRate, [&](std::span<const float> chunk) {
      for (float s : chunk) {
        const float magnitude = std::fabs(s);
        // A NaN compares false and leaves the running peak alone.
        if (peak <= magnitude) peak = magnitude;
        if (++count == bucket) {
          peaks.push_back(peak);
          peak = 0;
          count = 0;
          // Returning false ends the decoding, so the tail is not read for nothing.
          if (peaks.size() == kMaxPeaks) return false;
        }
      }
      return true;
    });
  } catch (const std::exception&) {
    // What was decoded before the failure stands.
  }
  // A last bar that did not fill still counts. If decoding ends after 5,000 samples with 2,000 per
  // bar, the third bar covers the remaining 1,000.
  if (count >= 1 && peaks.size() < kMaxPeaks) peaks.push_back(peak);
  return normalized(std::move(peaks));
}

std::vector<float> Waveform::extractPeaks(const std::filesystem::path& file) {
  // A stored empty list is treated like a missing one, and the peaks are computed again.
  if (auto stored = WaveformSidecar::read(file); stored && !stored->empty()) return std::move(*stored);
  std::vector<float> peaks = computePeaks(file);
  if (!peaks.empty()) WaveformSidecar::write(peaks, file);
  return peaks;
}

std::optional<WaveformSidecar::Fingerprint> WaveformSidecar::fingerprint(const std::filesystem::path& file) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(file, error);
  if (error) return std::nullopt;
  // The file clock's epoch differs between standard libraries; system time counts from 1970, which
  // gives the stored number a fixed meaning.
  const auto sinceEpoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  // duration_cast truncates toward zero, as the stored form wants for dates before 1970.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
  return Fingerprint{static_cast<std::uint64_t>(size), static_cast<std::int64_t>(ms)};
}

std::filesystem::path WaveformSidecar::location(const std::filesystem::path& audioFile) {
  return normalPath(audioFile).parent_path() / kFileName;
}

std::optional<std::vector<float>> WaveformSidecar::read(const std::filesystem::path& audioFile) {
  // Without a fingerprint there is nothing to compare the sidecar with, so it is not opened.
  const auto current = fingerprint(audioFile);
  if (!current) return std::nullopt;
  try {
    Payload payload = decodeJSON<Payload>(readFile(location(audioFile), kSidecarReadLimit));
    // Size and time must both match exactly; a recording that was changed or merely touched gets
    // its peaks computed anew.
    if (payload.version != 1 || payload.sourceSize != current->size || payload.sourceMtimeMs != current->mtimeMs) {
      return std::nullopt;
    }
    return std::move(payload.peaks);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void WaveformSidecar::write(const std::vector<float>& peaks, const std::filesystem::path& audioFile) {
  if (peaks.empty()) return;
  const auto current = fingerprint(audioFile);
  if (!current) return;
  try {
    // The fingerprint goes in with the peaks, as read() accepts them only on a match.
    const std::string bytes = encodeJSON(Payload{1, current->size, current->mtimeMs, peaks});
    writeFileAtomically(location(audioFile), bytes);
  } catch (const std::exception&) {
    // A folder that cannot be written keeps no sidecar; the peaks are computed next time.
  }
}

}  // namespace vorn
