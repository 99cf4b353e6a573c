#pragma once
// A 128-bit universally unique identifier, the identity of every meeting, speaker,
// utterance and voiceprint. Plain value; safe to copy between threads.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A new random (version 4) identifier.
  static UUID random();
  // Parses the 36-character hyphenated form, in either case; anything else gives none.
  static std::optional<UUID> parse(std::string_view text);

  // The canonical text: upper-case hexadecimal in groups of 8-4-4-4-12.
  std::string uuidString() const;
  // The first 8 characters of the canonical text (see ShortID).
  std::string shortID() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace vorn

template <>
struct std::hash<vorn::UUID> {
  std::size_t operator()(const vorn::UUID& id) const noexcept;
};
