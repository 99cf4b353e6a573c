#include "Audio/AudioClipper.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "Audio/WavWriter.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/SpanArithmetic.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

namespace {

// Frames read and written per step: a whole span is never held in memory at once.
constexpr std::int64_t kChunkFrames = 65536;

struct FrameRange {
  std::int64_t start = 0;
  std::int64_t count = 0;
};

// The frames of a span in a file of `length` frames at `rate`, or none when it holds none.
// The arithmetic is the 64-bit real one the spans were specified in, truncated toward zero,
// so a span lands on the same frames whatever produced its milliseconds.
std::optional<FrameRange> framesOf(AudioSpan span, double rate, std::int64_t length) {
  // A span that begins before the file begins at its first frame: reading before frame 0
  // has no meaning.
  const std::int64_t startMs = std::max<std::int64_t>(span.startMs, 0);
  // A reversed span, or one whose length does not fit in 64 bits, holds nothing.
  const std::optional<std::int64_t> spanMs = SpanArithmetic::length(startMs, span.endMs);
  if (!spanMs) return std::nullopt;
  const double startFrames = static_cast<double>(startMs) / 1000.0 * rate;
  const double spanFrames = static_cast<double>(*spanMs) / 1000.0 * rate;
  if (!(spanFrames >= 1.0) || !(startFrames < static_cast<double>(length))) return std::nullopt;
  const auto start = static_cast<std::int64_t>(startFrames);
  const double available = static_cast<double>(length - start);
  const auto count = static_cast<std::int64_t>(std::min(spanFrames, available));
  if (count <= 0) return std::nullopt;
  return FrameRange{start, count};
}

std::uint32_t wavRate(double rate, const std::filesystem::path& source) {
  const double rounded = std::round(rate);
  if (!(rounded >= 1.0) || rounded > 4294967295.0) throw AudioFileError("unusable sample rate", source);
  return static_cast<std::uint32_t>(rounded);
}

// Copies `range` of `input` to `output`, chunk by chunk. A file that ends before the
// length it announced is damaged: the shortfall is an error, not a shorter clip.
void copyFrames(ReadableAudioFile& input, FrameRange range, WavWriter& output, const std::filesystem::path& source,
                std::vector<float>& buffer) {
  const int channels = input.processingFormat().channelCount;
  input.setFramePosition(range.start);
  std::int64_t left = range.count;
  while (left > 0) {
    Cancellation::check();
    const std::int64_t want = std::min(left, kChunkFrames);
    buffer.resize(static_cast<std::size_t>(want * channels));
    const std::int64_t got = input.read(buffer.data(), want);
    if (got <= 0) throw AudioFileError("audio file ends early", source);
    output.writeFloats(buffer.data(), got);
    left -= got;
  }
}

// Runs `write` on a new WAV file at `to` in the source's format; on any failure removes
// what was written, then rethrows.
template <class Write>
void writeWav(const std::filesystem::path& to, const ReadableAudioFile& input, const std::filesystem::path& source,
              Write write) {
  const AudioProcessingFormat format = input.processingFormat();
  WavWriter output(to, wavRate(format.sampleRate, source), format.channelCount);
  try {
    write(output);
    output.close();
  } catch (...) {
    try {
      output.close();
    } catch (...) {
    }
    try {
      FileIO::current().remove(to);
    } catch (...) {
    }
    throw;
  }
}

}  // namespace

namespace AudioClipper {

bool clip(const std::filesystem::path& source, std::int64_t startMs, std::int64_t endMs,
          const std::filesystem::path& to) {
  std::unique_ptr<ReadableAudioFile> input = AudioFileReader::current().open(source);
  const auto range = framesOf({startMs, endMs}, input->processingFormat().sampleRate, input->length());
  if (!range) return false;
  std::vector<float> buffer;
  writeWav(to, *input, source, [&](WavWriter& output) { copyFrames(*input, *range, output, source, buffer); });
  return true;
}

bool clipSegments(const std::filesystem::path& source, const std::vector<AudioSpan>& segments,
                  const std::filesystem::path& to) {
  std::unique_ptr<ReadableAudioFile> input = AudioFileReader::current().open(source);
  std::vector<AudioSpan> ordered = segments;
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const AudioSpan& a, const AudioSpan& b) { return a.startMs < b.startMs; });
  const double rate = input->processingFormat().sampleRate;
  const std::int64_t length = input->length();
  std::vector<float> buffer;
  writeWav(to, *input, source, [&](WavWriter& output) {
    for (const AudioSpan& span : ordered) {
      if (auto range = framesOf(span, rate, length)) copyFrames(*input, *range, output, source, buffer);
    }
  });
  return true;
}

Task<bool> clipAsync(std::filesystem::path source, std::int64_t startMs, std::int64_t endMs,
                     std::filesystem::path to) {
  return Task<bool>([source = std::move(source), startMs, endMs, to = std::move(to)] {
    return clip(source, startMs, endMs, to);
  });
}

Task<bool> clipSegmentsAsync(std::filesystem::path source, std::vector<AudioSpan> segments,
                             std::filesystem::path to) {
  return Task<bool>([source = std::move(source), segments = std::move(segments), to = std::move(to)] {
    return clipSegments(source, segments, to);
  });
}

}  // namespace AudioClipper

}  // namespace vorn
