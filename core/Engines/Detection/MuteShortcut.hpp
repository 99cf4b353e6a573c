#pragma once
// A keyboard shortcut as the platform posts it: the key's virtual key code (ANSI layout),
// the modifier flags held with it, and the text it was parsed from.
//
// MuteShortcutParser::parse reads texts such as "Command+Shift+D": the text is split at
// every "+" (empty pieces dropped, so "Command++D" reads as "Command+D"), each piece is
// trimmed of blanks (a piece of blanks becomes empty and names no key) and compared in
// upper case. Modifier words may stand before or after the key and may repeat; exactly
// one key must be named. Any other text gives none. Pure, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

struct MuteShortcut {
  std::uint16_t keyCode = 0;
  std::uint64_t flags = 0;  // the event-flag masks of the modifiers
  std::string display;      // the parsed text exactly as given

  friend bool operator==(const MuteShortcut&, const MuteShortcut&) = default;
};

namespace MuteShortcutFlags {
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t function = 0x800000;
}  // namespace MuteShortcutFlags

namespace MuteShortcutParser {

std::optional<MuteShortcut> parse(std::string_view text);

}  // namespace MuteShortcutParser

}  // namespace vorn
