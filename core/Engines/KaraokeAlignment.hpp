#pragma once
// Word alignment of a line's display text: cuts the text the user sees into consecutive
// tokens and ties each piece that matches a timed word of the recognised text to that
// word, so any position in the shown text maps to the moment its word was spoken. Edits
// are tolerated: words that no longer appear are skipped, and text without a word stays
// in the result without a time.
//
// Guarantees the library's search relies on:
//   - the token texts joined in order give back the display text byte for byte;
//   - ids are 0, 1, 2, ... in result order;
//   - tokens with a word follow the order of `words`, each word used at most once; such a
//     token's text is the matched characters, possibly followed by one merged gap of at
//     most 3 punctuation, white-space or symbol characters;
//   - a token without a word is never merged into.
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/Transcript.hpp"

namespace vorn::KaraokeAlignment {

struct Token {
  std::int64_t id = 0;            // position in the result, from 0
  std::string text;               // a piece of the display text, as written there
  std::optional<Word> word;       // the timed word this piece matched, if any

  friend bool operator==(const Token&, const Token&) = default;
};

// Words are matched in order, case-insensitively (each character lower-cased on its own,
// then compared under canonical equivalence), each starting at most 8 characters after
// the end of the previous match.
std::vector<Token> tokens(std::string_view displayText, const std::vector<Word>& words);

}  // namespace vorn::KaraokeAlignment
