/*
 * Turns a shortcut's text into a key code and a mask of modifier flags. The text is cut at each
 * "+", and every piece is upper-cased and tried first as a modifier, then as a key; one unknown
 * piece or a second key rejects the whole text. "Command+Shift+D" gives flags 0x100000 | 0x20000 =
 * 0x120000 and key code 2.
 */
#include <unordered_map>
#include <vector>

#include "Engines/Detection/MuteShortcut.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn::MuteShortcutParser {

namespace {

std::optional<std::uint64_t> modifierFlag(std::string_view word) {
  using namespace MuteShortcutFlags;
  // Words arrive here already in upper case, so a new alias must be added in upper case or it will
  // never match.
  if (word == "COMMAND" || word == "CMD" || word == "META") return command;
  if (word == "SHIFT") return shift;
  if (word == "CONTROL" || word == "CTRL") return control;
  if (word == "OPTION" || word == "ALT" || word == "OPT") return option;
  if (word == "FN" || word == "FUNCTION") return function;
  return std::nullopt;
}

// The keys a shortcut may name, with their virtual key codes on the ANSI layout. "ENTER"
// names the Return key, not the keypad's Enter. "+" has no name: it separates the parts.
const std::unordered_map<std::string_view, std::uint16_t>& keyCodes() {
  // The keys are views of string literals, which live as long as the program, so the static table
  // never dangles.
  static const std::unordered_map<std::string_view, std::uint16_t> table{
      {"A", 0},      {"B", 11},     {"C", 8},       {"D", 2},     {"E", 14},    {"F", 3},      {"G", 5},
      {"H", 4},      {"I", 34},     {"J", 38},      {"K", 40},    {"L", 37},    {"M", 46},     {"N", 45},
      {"O", 31},     {"P", 35},     {"Q", 12},      {"R", 15},    {"S", 1},     {"T", 17},     {"U", 32},
      {"V", 9},      {"W", 13},     {"X", 7},       {"Y", 16},    {"Z", 6},     {"0", 29},     {"1", 18},
      {"2", 19},     {"3", 20},     {"4", 21},      {"5", 23},    {"6", 22},    {"7", 26},     {"8", 28},
      {"9", 25},     {"SPACE", 49}, {"TAB", 48},    {"ENTER", 36}, {"RETURN", 36}, {"ESC", 53}, {"ESCAPE", 53},
      {"F1", 122},   {"F2", 120},   {"F3", 99},     {"F4", 118},  {"F5", 96},   {"F6", 97},    {"F7", 98},
      {"F8", 100},   {"F9", 101},   {"F10", 109},   {"F11", 103}, {"F12", 111}, {"LEFT", 123}, {"RIGHT", 124},
      {"DOWN", 125}, {"UP", 126},   {"`", 50},      {"-", 27},    {"=", 24},    {"[", 33},     {"]", 30},
      {"\\", 42},    {";", 41},     {"'", 39},      {",", 43},    {".", 47},    {"/", 44},
  };
  return table;
}

}  // namespace

std::optional<MuteShortcut> parse(std::string_view text) {
  std::vector<std::string_view> pieces;
  // The bound is `<=` because a text ending in "+" leaves `start` equal to the size; the last
  // round then finds an empty piece and drops it.
  for (std::size_t start = 0; start <= text.size();) {
    // With no further "+", `find` gives npos and the minimum turns it into the end of the text, so
    // the final piece is cut there and `start` moves past the end.
    const std::size_t plus = std::min(text.find('+', start), text.size());
    // Emptiness is tested before trimming, so the blank in "Command+ +D" stays as an empty piece
    // and fails the key lookup below.
    if (plus > start) pieces.push_back(detail::trimmed(text.substr(start, plus - start), detail::TrimSet::blanks));
    start = plus + 1;
  }
  if (pieces.empty()) return std::nullopt;

  std::uint64_t flags = 0;
  std::optional<std::uint16_t> key;
  for (std::string_view piece : pieces) {
    const std::string word = Unicode::uppercased(piece);
    if (const auto flag = modifierFlag(word)) {
      // OR makes a repeated modifier harmless: "Cmd+Command+D" has the same flags as "Cmd+D".
      flags |= *flag;
      continue;
    }
    // Reached by any non-modifier once a key is set, so "D+D" is rejected just as "D+E" is.
    if (key) return std::nullopt;
    const auto found = keyCodes().find(word);
    if (found == keyCodes().end()) return std::nullopt;
    key = found->second;
  }
  // Modifiers alone, as in "Command+Shift", name no key to press.
  if (!key) return std::nullopt;
  return MuteShortcut{.keyCode = *key, .flags = flags, .display = std::string(text)};
}

}  // namespace vorn::MuteShortcutParser
