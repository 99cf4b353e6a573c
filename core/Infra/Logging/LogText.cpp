#include "Infra/Logging/LogText.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>

#include "Infra/Text/TextTrimming.hpp"

namespace vorn::detail {

namespace {

constexpr std::int32_t kMaxCharacters = 120;

void appendScalar(std::string& out, UChar32 c) {
  char buffer[4];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), length, c);  // c is a valid scalar
  out.append(buffer, static_cast<std::size_t>(length));
}

// The byte length of the first `limit` grapheme clusters of `text` (valid UTF-8).
std::size_t graphemePrefix(const std::string& text, std::int32_t limit) {
  // Making a break iterator costs far more than using one: keep one per thread.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!iterator || U_FAILURE(status)) {
    utext_close(utext);
    return text.size();
  }
  iterator->setText(utext, status);
  std::int32_t boundary = iterator->first();
  for (std::int32_t i = 0; i < limit && boundary != icu::BreakIterator::DONE; ++i) boundary = iterator->next();
  // Detach the iterator before the text goes.
  iterator->setText(icu::UnicodeString());
  utext_close(utext);
  if (boundary == icu::BreakIterator::DONE || U_FAILURE(status)) return text.size();
  return static_cast<std::size_t>(boundary);  // UTF-8 UText indexes are byte offsets
}

}  // namespace

std::string sanitizeLogText(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  bool printableASCII = true;
  std::int32_t scalars = 0;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
      replaced.push_back(static_cast<char>(bytes[i++]));
    } else {
      UChar32 c;
      U8_NEXT_OR_FFFD(bytes, i, length, c);
      std::int8_t type = u_charType(c);
      if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) c = 0x20;
      if (c >= 0x80) printableASCII = false;
      appendScalar(replaced, c);
    }
    ++scalars;
  }
  if (scalars > kMaxCharacters) {
    // Printable ASCII is one character per byte; anything else needs the grapheme rules
    // (a letter and its combining accent, an emoji sequence, CR LF are one character).
    std::size_t cut = printableASCII ? static_cast<std::size_t>(kMaxCharacters) : graphemePrefix(replaced, kMaxCharacters);
    replaced.resize(cut);
  }
  return std::string(trimmed(replaced, TrimSet::blanks));
}

void appendDoubleText(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("nan");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  if (value == 0) {
    out.append(std::signbit(value) ? "-0.0" : "0.0");
    return;
  }
  // The shortest round-trip digits, in scientific form: [-]d[.ddd]e±XX.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::size_t e = scientific.find('e');
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1), scientific.data() + scientific.size(),
                  exponent);
  if (exponent < -4 || exponent >= 16) {
    out.append(scientific);
    return;
  }
  std::string_view mantissa = scientific.substr(0, e);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return;
  }
  const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integerDigits) {
    out.append(digits);
    out.append(integerDigits - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, integerDigits);
    out.push_back('.');
    out.append(digits, integerDigits);
  }
}

}  // namespace vorn::detail
