#include "Database/VornSearch.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <vector>

namespace vorn {

std::optional<std::string> VornSearch::matchPattern(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0, pieceStart = -1;
  while (i < length) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    bool space = c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
    if (space) {
      if (pieceStart >= 0) pieces.push_back(text.substr(pieceStart, at - pieceStart));
      pieceStart = -1;
    } else if (pieceStart < 0) {
      pieceStart = at;
    }
  }
  if (pieceStart >= 0) pieces.push_back(text.substr(pieceStart));
  if (pieces.empty()) return std::nullopt;

  std::string pattern;
  for (auto piece : pieces) {
    if (!pattern.empty()) pattern += ' ';
    pattern += '"';
    for (char ch : piece) {
      if (ch == '"') pattern += '"';
      pattern += ch;
    }
    pattern += '"';
  }
  pattern += '*';
  return pattern;
}

}  // namespace vorn
