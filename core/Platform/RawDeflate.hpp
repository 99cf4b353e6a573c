#pragma once
// Raw DEFLATE (RFC 1951: no zlib header or trailer) and the CRC-32 that goes with it in
// archives, over zlib. Pure functions, safe on any thread; a Deflater is used by one
// thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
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
// The CRC-32 of what gave `previous` followed by `bytes`: crc32(crc32(a), b) is crc32(ab).
std::uint32_t crc32(std::uint32_t previous, std::string_view bytes);

// One raw DEFLATE stream at zlib's default level, compressed piece by piece, for input too
// large to hold whole: memory stays at zlib's window and one output buffer whatever the
// input's length. Each piece of output goes to `output` as it is made.
class Deflater {
 public:
  using Output = std::function<void(std::string_view)>;

  // Throws std::bad_alloc when zlib cannot start.
  explicit Deflater(Output output);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void write(std::string_view input);
  // Ends the stream; nothing may be written after.
  void finish();

 private:
  struct State;
  void run(int flush);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::RawDeflate
