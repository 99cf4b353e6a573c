/*
 * Repairs, trims and rewrites UTF-8 text without keeping any state between calls. decodeUTF8Lossy
 * steps through the bytes with sequenceAt, copying what is well formed and putting a replacement
 * character for the rest. oneLine chains replacingAll and trimBlanks, while scalarCount relies on
 * its input being valid already.
 */
#include "Render/TextForms.hpp"

#include "Infra/Text/TextTrimming.hpp"

namespace vorn {

namespace {

// The length of the well-formed sequence at `i`, or 0 with `consumed` set to the length
// of its maximal invalid subpart (at least 1).
std::size_t sequenceAt(std::string_view s, std::size_t i, std::size_t& consumed, char32_t* scalar = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    if (scalar) *scalar = lead;
    return 1;
  }
  std::size_t length;
  // Some leads narrow the second byte: the higher floors after E0 and F0 shut out overlong forms,
  // the lower ceiling after ED shuts out surrogates, and the one after F4 keeps the value within
  // U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) {
      consumed = k;
      return 0;
    }
    unsigned char c = byte(i + k);
    unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) {
      // The offending byte is left out, so the caller examines it again as a lead: E2 82 41 gives
      // 2 here, one replacement character, and the "A" survives.
      consumed = k;
      return 0;
    }
    value = (value << 6) | (c & 0x3F);
  }
  if (scalar) *scalar = value;
  return length;
}

}  // namespace

std::string decodeUTF8Lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t consumed = 0;
    std::size_t length = sequenceAt(bytes, i, consumed);
    if (length) {
      text.append(bytes.data() + i, length);
      i += length;
    } else {
      text += "\xEF\xBF\xBD";
      i += consumed;
    }
  }
  return text;
}

std::string_view trimBlanks(std::string_view text) { return detail::trimmed(text, detail::TrimSet::blanks); }

std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string result;
  result.reserve(text.size());
  std::size_t start = 0;
  // The search resumes behind the match in the source, so inserted text is not scanned again. An
  // empty `from` would match at the same place forever.
  for (std::size_t found; (found = text.find(from, start)) != std::string_view::npos; start = found + from.size()) {
    result.append(text.substr(start, found - start));
    result.append(to);
  }
  result.append(text.substr(start));
  return result;
}

std::string oneLine(std::string_view text) {
  std::string folded = replacingAll(replacingAll(replacingAll(text, "\r\n", " "), "\n", " "), "\t", " ");
  return std::string(trimBlanks(folded));
}

std::size_t scalarCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    // Continuation bytes (10xxxxxx) are skipped, so a two-byte "é" counts once.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace vorn
