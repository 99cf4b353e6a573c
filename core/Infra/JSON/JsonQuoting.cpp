/*
 * Walks the text once, byte by byte for ASCII and by whole code points above it, appending after
 * what the buffer already holds.
 */
#include "Infra/JSON/JsonQuoting.hpp"

#include <unicode/utf8.h>

#include <cstdint>

namespace vorn {

void appendJsonQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    std::uint8_t b = bytes[i];
    if (b >= 0x80) {
      std::int32_t start = i;
      UChar32 c;
      // U8_NEXT moves i past the code point or the ill-formed part and makes c negative for the
      // latter, so the loop advances either way; start keeps where the bytes to copy begin.
      U8_NEXT(bytes, i, length, c);
      if (c < 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD: the output stays valid UTF-8
      } else {
        out.append(text.data() + start, static_cast<std::size_t>(i - start));
      }
      continue;
    }
    ++i;
    switch (b) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default:
        if (b < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
  }
  out.push_back('"');
}

}  // namespace vorn
