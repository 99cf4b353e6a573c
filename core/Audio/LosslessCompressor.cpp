#include "Audio/LosslessCompressor.hpp"

#include <cmath>
#include <memory>
#include <vector>

#include "Audio/FlacCafEncoder.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"

namespace vorn::LosslessCompressor {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kChunkFrames = 65536;

// The temporary file goes whatever happens.
struct Temporary {
  fs::path path;
  ~Temporary() {
    try {
      FileIO::current().remove(path);
    } catch (...) {
    }
  }
};

// The 16-bit value of a sample read as a float; false when it is not one (the file is not
// 16-bit audio and cannot be encoded losslessly as such).
bool toSixteenBit(float value, std::int32_t& out) {
  const float scaled = value * 32768.0f;
  if (!(scaled >= -32768.0f && scaled <= 32767.0f) || scaled != std::nearbyint(scaled)) return false;
  out = static_cast<std::int32_t>(scaled);
  return true;
}

std::string encode(ReadableAudioFile& source) {
  const AudioProcessingFormat format = source.processingFormat();
  FlacCafEncoder encoder(format.sampleRate, format.channelCount);
  std::vector<float> buffer(static_cast<std::size_t>(kChunkFrames * format.channelCount));
  std::vector<std::int32_t> samples(buffer.size());
  for (;;) {
    const std::int64_t n = source.read(buffer.data(), kChunkFrames);
    if (n == 0) break;
    for (std::int64_t i = 0; i < n * format.channelCount; ++i) {
      if (!toSixteenBit(buffer[i], samples[i])) throw FlacCafEncoder::Error("not 16-bit audio");
    }
    encoder.encode(samples.data(), n);
  }
  return encoder.finish();
}

// Whether `copy` holds exactly the samples of `original`, frame for frame.
bool sameSamples(ReadableAudioFile& original, ReadableAudioFile& copy) {
  if (copy.length() != original.length() || copy.processingFormat() != original.processingFormat()) return false;
  original.setFramePosition(0);
  const int channels = original.processingFormat().channelCount;
  std::vector<float> a(static_cast<std::size_t>(kChunkFrames * channels));
  std::vector<float> b(a.size());
  for (;;) {
    const std::int64_t n = original.read(a.data(), kChunkFrames);
    std::int64_t m = 0;
    while (m < n) {
      const std::int64_t got = copy.read(b.data() + m * channels, n - m);
      if (got == 0) break;
      m += got;
    }
    if (m != n) return false;
    if (n == 0) return true;
    if (!std::equal(a.begin(), a.begin() + n * channels, b.begin())) return false;
  }
}

}  // namespace

bool compressInPlace(const fs::path& segment) {
  const std::string base = segment.stem().string();
  Temporary temporary{segment.parent_path() / ("." + base + ".flactmp.caf")};
  try {
    const AudioFileReader& reader = AudioFileReader::current();
    std::unique_ptr<ReadableAudioFile> source = reader.open(segment);
    if (source->length() < 1) return false;
    const AudioProcessingFormat format = source->processingFormat();
    if (!FlacCafEncoder::supports(format.sampleRate, format.channelCount)) return false;

    const std::string bytes = encode(*source);
    {
      std::unique_ptr<WritableFile> file = FileIO::current().open(temporary.path, FileIO::Open::truncate);
      file->write(bytes);
      file->fullSync();
      file->close();
    }
    // The segment may be the only copy of the meeting: it is replaced only by a file that
    // reads back with every sample equal, not merely with the same frame count.
    std::unique_ptr<ReadableAudioFile> copy = reader.open(temporary.path);
    if (!sameSamples(*source, *copy)) return false;
    FileIO::current().rename(temporary.path, segment);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vorn::LosslessCompressor
