#pragma once
// Raw DEFLATE (RFC 1951: no zlib header or trailer) and the CRC-32 that goes with it in
// archives, over zlib. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::RawDeflate {

// `input` compressed at zlib's default level in one pass into a buffer of exactly
// `input.size()` bytes, when the stream fits in fewer bytes than `input`; none when
// `input` is empty, when the stream would not be smaller (incompressible data costs one
// attempt and no second buffer) or when compression fails.
std::optional<std::string> compressIfSmaller(std::string_view input);

// CRC-32/ISO-HDLC (reflected polynomial 0xEDB88320, initial and final XOR 0xFFFFFFFF),
// the checksum of ZIP and gzip: "123456789" gives 0xCBF43926, no bytes give 0.
std::uint32_t crc32(std::string_view bytes);

}  // namespace vorn::RawDeflate
