#include "Audio/CAFWriter.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "Audio/BigEndian.hpp"

namespace vorn {

std::string CAFWriter::header(double sampleRate) {
  std::string out;
  out.reserve(kHeaderBytes);
  out += "caff";
  BigEndian::append(out, 1, 2);  // file version
  BigEndian::append(out, 0, 2);  // file flags
  out += "desc";
  BigEndian::append(out, 32, 8);
  BigEndian::append(out, std::bit_cast<std::uint64_t>(sampleRate), 8);
  out += "lpcm";
  BigEndian::append(out, 2, 4);   // little-endian samples; integer
  BigEndian::append(out, 2, 4);   // bytes per packet
  BigEndian::append(out, 1, 4);   // frames per packet
  BigEndian::append(out, 1, 4);   // channels per frame
  BigEndian::append(out, 16, 4);  // bits per channel
  out += "data";
  BigEndian::append(out, ~std::uint64_t{0}, 8);  // size unknown: the data runs to the end of the file
  BigEndian::append(out, 0, 4);                  // edit count
  return out;
}

CAFWriter::CAFWriter(std::filesystem::path url, double sampleRate) : url_(std::move(url)) {
  try {
    handle_ = FileIO::current().open(url_, FileIO::Open::truncate);
  } catch (const std::filesystem::filesystem_error&) {
    throw CAFError(url_);
  }
  handle_->write(header(sampleRate));
}

void CAFWriter::append(const std::int16_t* samples, std::int64_t frames) {
  if (frames <= 0) return;
  const std::uint64_t end = kHeaderBytes + 2 * static_cast<std::uint64_t>(framesWritten_);
  if (needsCut_) {
    handle_->truncate(end);
    needsCut_ = false;
  }
  std::string bytes(static_cast<std::size_t>(frames) * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data(), samples, bytes.size());
  } else {
    for (std::int64_t i = 0; i < frames; ++i) {
      const auto value = static_cast<std::uint16_t>(samples[i]);
      bytes[2 * i] = static_cast<char>(value & 0xFF);
      bytes[2 * i + 1] = static_cast<char>(value >> 8);
    }
  }
  try {
    handle_->write(bytes);
  } catch (...) {
    try {
      handle_->truncate(end);
    } catch (...) {
      needsCut_ = true;
    }
    throw;
  }
  framesWritten_ += frames;
}

void CAFWriter::flush() {
  if (closed_) return;
  try {
    handle_->flush();
  } catch (...) {
  }
}

std::int64_t CAFWriter::finalize() {
  if (!sizePatched_) {
    std::string size;
    BigEndian::append(size, static_cast<std::uint64_t>(framesWritten_) * 2 + 4, 8);
    if (needsCut_) {
      handle_->truncate(kHeaderBytes + 2 * static_cast<std::uint64_t>(framesWritten_));
      needsCut_ = false;
    }
    handle_->writeAt(kDataSizeOffset, size);
    sizePatched_ = true;
  }
  // A seal is the moment the segment must be on stable storage: a failed sync is an error,
  // not a detail, and is reported.
  if (!synced_) {
    handle_->fullSync();
    synced_ = true;
  }
  if (!closed_) {
    closed_ = true;  // the descriptor is released even when close reports an error
    handle_->close();
  }
  return framesWritten_;
}

}  // namespace vorn
