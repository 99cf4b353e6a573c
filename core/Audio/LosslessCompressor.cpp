#include "Audio/LosslessCompressor.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Audio/FlacCafEncoder.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"

namespace vorn::LosslessCompressor {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kChunkFrames = 65536;
// A segment is 30 seconds; a PCM file past this is read through the audio-file reader,
// piece by piece, rather than whole.
constexpr std::uintmax_t kWholeReadLimit = 64u << 20;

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

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The samples of a CAF file of 16-bit little-endian integer PCM, as the segment writer
// makes them: the bytes of the file, where its samples start, and their layout.
struct PcmSegment {
  std::string bytes;
  std::size_t samplesAt = 0;
  std::int64_t frames = 0;
  double sampleRate = 0;
  int channels = 0;
};

// The file as such a segment, or none when it is any other kind of file (a segment
// compressed already, say): the audio-file reader then reads it.
std::optional<PcmSegment> pcmSegment(std::string bytes) {
  constexpr std::uint32_t kLittleEndianFlag = 2, kFloatFlag = 1;
  if (bytes.size() < 8 || bytes.compare(0, 4, "caff") != 0 || bigEndian(bytes, 4, 2) != 1) return std::nullopt;
  PcmSegment segment;
  bool described = false;
  std::size_t at = 8;
  while (bytes.size() - at >= 12) {
    const std::string_view type(bytes.data() + at, 4);
    const std::uint64_t size = bigEndian(bytes, at + 4, 8);
    const std::size_t body = at + 12;
    const std::size_t available = bytes.size() - body;
    if (type == "desc") {
      if (size != 32 || available < 32) return std::nullopt;
      segment.sampleRate = std::bit_cast<double>(bigEndian(bytes, body, 8));
      const auto flags = bigEndian(bytes, body + 12, 4);
      const auto bytesPerPacket = bigEndian(bytes, body + 16, 4);
      const auto framesPerPacket = bigEndian(bytes, body + 20, 4);
      const auto channels = bigEndian(bytes, body + 24, 4);
      const auto bits = bigEndian(bytes, body + 28, 4);
      if (bytes.compare(body + 8, 4, "lpcm") != 0 || (flags & kFloatFlag) || !(flags & kLittleEndianFlag) ||
          bits != 16 || framesPerPacket != 1 || channels < 1 || channels > 8 || bytesPerPacket != 2 * channels) {
        return std::nullopt;
      }
      segment.channels = static_cast<int>(channels);
      described = true;
    } else if (type == "data") {
      // The edit count, then the samples: to the end of the file when the size is unknown
      // (a segment whose recording was cut short), else as many as the chunk holds.
      if (!described || available < 4) return std::nullopt;
      std::size_t length = available - 4;
      if (size != ~std::uint64_t{0}) length = static_cast<std::size_t>(std::min<std::uint64_t>(size < 4 ? 0 : size - 4, length));
      segment.samplesAt = body + 4;
      segment.frames = static_cast<std::int64_t>(length / (2 * static_cast<std::size_t>(segment.channels)));
      segment.bytes = std::move(bytes);
      return segment;
    }
    if (size > available) return std::nullopt;
    at = body + static_cast<std::size_t>(size);
  }
  return std::nullopt;
}

std::string encode(const PcmSegment& segment) {
  FlacCafEncoder encoder(segment.sampleRate, segment.channels);
  std::vector<std::int32_t> samples(static_cast<std::size_t>(kChunkFrames * segment.channels));
  const char* data = segment.bytes.data() + segment.samplesAt;
  for (std::int64_t frame = 0; frame < segment.frames; frame += kChunkFrames) {
    const std::int64_t n = std::min(kChunkFrames, segment.frames - frame);
    const std::size_t count = static_cast<std::size_t>(n * segment.channels);
    for (std::size_t i = 0; i < count; ++i, data += 2) {
      samples[i] = static_cast<std::int16_t>(static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8);
    }
    encoder.encode(samples.data(), n);
  }
  return encoder.finish();
}

// The 16-bit value of a sample read as a float; false when it is not one (the file is not
// 16-bit audio and cannot be encoded losslessly as such).
bool toSixteenBit(float value, std::int32_t& out) {
  const float scaled = value * 32768.0f;
  if (!(scaled >= -32768.0f && scaled <= 32767.0f) || scaled != std::nearbyint(scaled)) return false;
  out = static_cast<std::int32_t>(scaled);
  return true;
}

// Any other audio file the reader opens, a compressed segment among them. Empty when it
// holds no frame; throws when it cannot be read or encoded.
std::string encode(const fs::path& file) {
  std::unique_ptr<ReadableAudioFile> source = AudioFileReader::current().open(file);
  if (source->length() < 1) return {};
  const AudioProcessingFormat format = source->processingFormat();
  FlacCafEncoder encoder(format.sampleRate, format.channelCount);
  std::vector<float> buffer(static_cast<std::size_t>(kChunkFrames * format.channelCount));
  std::vector<std::int32_t> samples(buffer.size());
  std::int64_t frames = 0;
  for (;;) {
    const std::int64_t n = source->read(buffer.data(), kChunkFrames);
    if (n == 0) break;
    for (std::int64_t i = 0; i < n * format.channelCount; ++i) {
      if (!toSixteenBit(buffer[i], samples[i])) throw FlacCafEncoder::Error("not 16-bit audio");
    }
    encoder.encode(samples.data(), n);
    frames += n;
  }
  if (frames != source->length()) throw FlacCafEncoder::Error("the file ended before its length");
  return encoder.finish();
}

}  // namespace

bool compressInPlace(const fs::path& segment) {
  const std::string base = segment.stem().string();
  Temporary temporary{segment.parent_path() / ("." + base + ".flactmp.caf")};
  try {
    std::string bytes;
    std::optional<PcmSegment> pcm;
    try {
      pcm = pcmSegment(readFile(segment, kWholeReadLimit));
    } catch (const fs::filesystem_error&) {
      // Unreadable or too large to read whole: the audio-file reader decides.
    }
    if (pcm) {
      if (pcm->frames < 1 || !FlacCafEncoder::supports(pcm->sampleRate, pcm->channels)) return false;
      bytes = encode(*pcm);
    } else {
      bytes = encode(segment);
      if (bytes.empty()) return false;
    }

    {
      std::unique_ptr<WritableFile> file = FileIO::current().open(temporary.path, FileIO::Open::truncate);
      file->write(bytes);
      file->fullSync();
      file->close();
    }
    // The segment may be the only copy of the meeting: it is replaced only by a file known
    // to hold every sample. The encoder's verification decoded each frame it made and
    // compared it with its input; what remains is that the synced file holds exactly
    // those bytes.
    if (readFile(temporary.path, bytes.size()) != bytes) return false;
    FileIO::current().rename(temporary.path, segment);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace vorn::LosslessCompressor
