/*
 * Builds a WAV file that grows by whole spans of frames. The constructor writes a header for zero
 * bytes of data; write() then appends samples and overwrites the two size fields to match. frames_
 * moves on only after the samples are written, and the next write derives its cut-back point and
 * new sizes from it. An empty file_ means closed.
 */
#include "Audio/WavWriter.hpp"

#include <cmath>
#include <vector>

namespace vorn {

namespace {

void putLittle(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string littleEndian32(std::uint32_t value) {
  std::string out;
  putLittle(out, value, 4);
  return out;
}

// 12 bytes of RIFF header, 8 + 16 of format chunk and 8 of data chunk header make 44; the
// extensible format adds 24.
std::uint32_t headerSize(int channels) { return channels > 2 ? 68 : 44; }

}  // namespace

std::string WavWriter::header(std::uint32_t sampleRate, int channels, std::uint32_t dataBytes) {
  const bool extensible = channels > 2;
  const std::uint32_t blockAlign = static_cast<std::uint32_t>(channels) * 2;
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 bytes: 100 data bytes in a mono file give 136.
  putLittle(out, headerSize(channels) - 8 + static_cast<std::uint64_t>(dataBytes), 4);
  out += "WAVEfmt ";
  putLittle(out, extensible ? 40 : 16, 4);
  putLittle(out, extensible ? 0xFFFE : 1, 2);
  putLittle(out, static_cast<std::uint64_t>(channels), 2);
  putLittle(out, sampleRate, 4);
  putLittle(out, static_cast<std::uint64_t>(sampleRate) * blockAlign, 4);
  putLittle(out, blockAlign, 2);
  putLittle(out, 16, 2);
  if (extensible) {
    putLittle(out, 22, 2);  // extension size
    putLittle(out, 16, 2);  // valid bits per sample
    // The first n speaker positions, as players expect of an unlabelled layout.
    putLittle(out, channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1, 4);
    // KSDATAFORMAT_SUBTYPE_PCM
    out += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  }
  out += "data";
  putLittle(out, dataBytes, 4);
  return out;
}

std::int16_t WavWriter::sampleFromFloat(float value) {
  if (std::isnan(value)) return 0;
  // 0.5 becomes 16384; 1.0 becomes 32768, one past the range, and is clipped below.
  const double scaled = std::round(static_cast<double>(value) * 32768.0);
  if (scaled >= 32767.0) return 32767;
  if (scaled <= -32768.0) return -32768;
  return static_cast<std::int16_t>(scaled);
}

WavWriter::WavWriter(std::filesystem::path file, std::uint32_t sampleRate, int channels)
    : path_(std::move(file)), headerBytes_(headerSize(channels)), channels_(channels) {
  // Checked before the open, which truncates: a bad format leaves an existing file as it was.
  if (channels < 1 || channels > 65535 || sampleRate == 0) throw std::invalid_argument("unusable WAV format");
  file_ = FileIO::current().open(path_, FileIO::Open::truncate);
  file_->write(header(sampleRate, channels, 0));
}

void WavWriter::write(const std::int16_t* interleaved, std::int64_t frames) {
  if (!file_) throw std::logic_error("WAV file already closed");
  if (frames <= 0) return;
  const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels_) * 2;
  const std::uint64_t before = static_cast<std::uint64_t>(frames_) * frameBytes;
  const std::uint64_t after = before + static_cast<std::uint64_t>(frames) * frameBytes;
  // Tested before anything is written, so the file and frames_ are unchanged when this throws.
  if (headerBytes_ - 8 + after > 0xFFFFFFFFull) throw TooLarge();

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(after - before));
  for (std::int64_t i = 0; i < frames * channels_; ++i) {
    putLittle(bytes, static_cast<std::uint16_t>(interleaved[i]), 2);
  }
  try {
    file_->write(bytes);
  } catch (...) {
    // An error from the truncation is swallowed so that the caller gets the one that made the
    // write fail.
    try {
      file_->truncate(headerBytes_ + before);
    } catch (...) {
    }
    throw;
  }
  frames_ += frames;
  // The sizes follow the samples, so they never count data that is not yet written. The data size
  // is the last header field, at offset 40 or 64.
  file_->writeAt(4, littleEndian32(static_cast<std::uint32_t>(headerBytes_ - 8 + after)));
  file_->writeAt(headerBytes_ - 4, littleEndian32(static_cast<std::uint32_t>(after)));
}

void WavWriter::writeFloats(const float* interleaved, std::int64_t frames) {
  if (frames <= 0) return;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(frames * channels_));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = sampleFromFloat(interleaved[i]);
  write(samples.data(), frames);
}

void WavWriter::close() {
  if (!file_) return;
  // Moved out first, so the writer counts as closed even if the file's close() throws.
  auto file = std::move(file_);
  file->close();
}

}  // namespace vorn
