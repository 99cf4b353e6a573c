/*
 * Creates, parses, prints and hashes 16-byte identifiers. Text and array share one byte order, so
 * parsing what uuidString writes gives back the same bytes.
 */
#include "Infra/UUID.hpp"

#include <cstring>
#include <random>

namespace vorn {

namespace {

// Gives -1 for a character that is not a hexadecimal digit, which parse checks for.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UUID UUID::random() {
  // One generator per thread, seeded from the operating system's entropy source.
  thread_local std::mt19937_64 engine{[] {
    std::random_device device;
    std::seed_seq seeds{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seeds);
  }()};
  UUID id;
  std::uint64_t high = engine();
  std::uint64_t low = engine();
  std::memcpy(id.bytes.data(), &high, 8);
  std::memcpy(id.bytes.data() + 8, &low, 8);
  // Only the high four bits are replaced: 0xAB becomes 0x4B, so the third text group starts with
  // 4.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are replaced: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A
  // or B.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  // This check keeps the paired read of i + 1 in bounds: the last pair sits at 34 and 35.
  if (text.size() != 36) return std::nullopt;
  UUID id;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

std::string UUID::uuidString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Byte offsets here match the hyphens at text positions 8, 13, 18 and 23 in parse.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string UUID::shortID() const { return uuidString().substr(0, 8); }

}  // namespace vorn

std::size_t std::hash<vorn::UUID>::operator()(const vorn::UUID& id) const noexcept {
  std::uint64_t high;
  std::uint64_t low;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps equal halves from cancelling to 0 in the XOR.
  return static_cast<std::size_t>(high ^ (low * 0x9E3779B97F4A7C15ULL));
}
