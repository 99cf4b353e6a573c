#include <zlib.h>

#include <limits>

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

std::uint32_t crc32(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace vorn::RawDeflate
