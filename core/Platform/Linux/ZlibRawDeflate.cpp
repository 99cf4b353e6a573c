#include <zlib.h>

#include <algorithm>
#include <limits>
#include <new>

#include "Platform/RawDeflate.hpp"

namespace vorn::RawDeflate {

std::optional<std::string> compressIfSmaller(std::string_view input) {
  // zlib counts one call's input in a 32-bit unsigned; larger inputs have no one-shot form.
  if (input.empty() || input.size() > std::numeric_limits<uInt>::max()) return std::nullopt;

  z_stream stream{};
  // Window bits -15: a 32 KiB window and no zlib wrapper, the stream archives hold.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  std::string output(input.size(), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  // One call: anything but the finished stream means the output did not fit.
  int result = deflate(&stream, Z_FINISH);
  std::size_t produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END || produced == 0 || produced >= input.size()) return std::nullopt;
  output.resize(produced);
  return output;
}

std::uint32_t crc32(std::string_view bytes) { return crc32(0, bytes); }

std::uint32_t crc32(std::uint32_t previous, std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(previous, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

struct Deflater::State {
  z_stream stream{};
  Output output;
  std::string buffer = std::string(256 * 1024, '\0');
};

Deflater::Deflater(Output output) : state_(std::make_unique<State>()) {
  state_->output = std::move(output);
  // Window bits -15: a 32 KiB window and no zlib wrapper, the stream archives hold.
  if (deflateInit2(&state_->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::bad_alloc();
  }
}

Deflater::~Deflater() { deflateEnd(&state_->stream); }

void Deflater::write(std::string_view input) {
  // zlib counts one call's input in a 32-bit unsigned: larger pieces go in slices.
  while (!input.empty()) {
    const std::size_t slice = std::min<std::size_t>(input.size(), std::numeric_limits<uInt>::max());
    state_->stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    state_->stream.avail_in = static_cast<uInt>(slice);
    run(Z_NO_FLUSH);
    input.remove_prefix(slice);
  }
}

void Deflater::finish() {
  state_->stream.next_in = nullptr;
  state_->stream.avail_in = 0;
  run(Z_FINISH);
}

void Deflater::run(int flush) {
  z_stream& stream = state_->stream;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(state_->buffer.data());
    stream.avail_out = static_cast<uInt>(state_->buffer.size());
    const int result = deflate(&stream, flush);
    const std::size_t produced = state_->buffer.size() - stream.avail_out;
    if (produced > 0) state_->output(std::string_view(state_->buffer.data(), produced));
    // With room left in the buffer, zlib has taken all the input it was given (and, when
    // finishing, ended the stream); a full buffer may mean more is waiting.
    if (result == Z_STREAM_END || (stream.avail_out > 0 && flush != Z_FINISH)) return;
    if (result != Z_OK && result != Z_BUF_ERROR) throw std::bad_alloc();
  }
}

}  // namespace vorn::RawDeflate
