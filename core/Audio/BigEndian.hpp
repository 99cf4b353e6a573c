#pragma once
// Big-endian integers, as CAF headers hold them.

#include <cstdint>
#include <string>

namespace vorn::BigEndian {

// Appends the low `bytes` bytes of `value`, most significant first.
inline void append(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

}  // namespace vorn::BigEndian
