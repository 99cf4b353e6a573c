/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, through a
 * 24-bit group. encode() looks up six-bit slices in kAlphabet; decode() reverses this with
 * kValues, which is built from the same alphabet at compile time, so the two directions agree.
 */
#include "Infra/Base64.hpp"

#include <array>
#include <cstdint>

namespace vorn::Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeValues() {
  std::array<std::int8_t, 256> values{};
  // -1 marks characters outside the alphabet, which decode() rejects.
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr auto kValues = makeValues();

}  // namespace

std::string encode(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes reserve 6 / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Without the unsigned char cast, a byte from 0x80 up could sign-extend and overwrite the
    // other bits of the group.
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    // The single byte 0x4D gives the slices 19 and 16, then two pads: "TQ==".
    text += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return text;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      int value = 0;
      // "=" counts as padding only in the last two places of the final group; elsewhere the table
      // lookup rejects it. A pad adds six zero bits, keeping the earlier bytes in position.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
      } else {
        if (padding) return std::nullopt;  // data after padding
        value = kValues[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    bytes += static_cast<char>((group >> 16) & 0xFF);
    // Each pad stands for one byte fewer: "TQ==" yields one byte.
    if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (padding < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return bytes;
}

}  // namespace vorn::Base64
