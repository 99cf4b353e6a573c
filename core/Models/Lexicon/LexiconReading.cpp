#include "Models/Lexicon/LexiconReading.hpp"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Infra/Text/Unicode.hpp"

namespace vorn::LexiconReading {
namespace {

// Building a transliterator parses its rules (milliseconds); a transliterator is not
// thread-safe, so each thread builds one on first use and keeps it.
icu::Transliterator* readingTransform() {
  thread_local std::unique_ptr<icu::Transliterator> transform = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createInstance(
        icu::UnicodeString::fromUTF8("Han-Latin; NFD; [:Nonspacing Mark:] Remove; NFC"), UTRANS_FORWARD, status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return transform.get();
}

bool isKept(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// A text cut into user-perceived characters, each in NFC, so that equal strings mean
// canonically equivalent characters.
std::vector<std::string> normalizedCharacters(std::string_view text) {
  std::vector<std::string> result;
  for (std::string_view c : Unicode::characters(text)) result.push_back(Unicode::nfc(c));
  return result;
}

// Levenshtein distance with unit costs, over two rows of m + 1 counters.
template <class Sequence>
std::size_t editDistance(const Sequence& a, const Sequence& b) {
  const std::size_t m = b.size();
  std::vector<std::size_t> previous(m + 1), current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({substitution, current[j - 1] + 1, previous[j] + 1});
    }
    std::swap(previous, current);
  }
  return previous[m];
}

}  // namespace

std::string of(std::string_view text) {
  std::string reading;
  if (Unicode::isASCII(text)) {
    // ASCII passes every transform unchanged, and its letters and digits are exactly its
    // characters of categories L and N.
    reading.reserve(text.size());
    for (char c : text) {
      if (c >= 'A' && c <= 'Z') {
        reading += static_cast<char>(c - 'A' + 'a');
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        reading += c;
      }
    }
    return reading;
  }

  icu::UnicodeString value = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (icu::Transliterator* transform = readingTransform()) transform->transliterate(value);
  value.toLower(icu::Locale::getRoot());

  icu::UnicodeString kept;
  for (int32_t i = 0; i < value.length();) {
    const UChar32 c = value.char32At(i);
    if (isKept(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  kept.toUTF8String(reading);
  return reading;
}

double distance(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? 0.0 : 1.0;
  if (b.empty()) return 1.0;

  std::size_t d = 0, longest = 0;
  const bool plainASCII = Unicode::isASCII(a) && Unicode::isASCII(b) && a.find('\r') == std::string_view::npos &&
                          b.find('\r') == std::string_view::npos;
  if (plainASCII) {
    // Without CR LF every ASCII byte is one character and its own normal form.
    d = editDistance(a, b);
    longest = std::max(a.size(), b.size());
  } else {
    const auto ca = normalizedCharacters(a);
    const auto cb = normalizedCharacters(b);
    d = editDistance(ca, cb);
    longest = std::max(ca.size(), cb.size());
  }
  return static_cast<double>(d) / static_cast<double>(longest);
}

bool containsHan(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isHanScalar(static_cast<char32_t>(c))) return true;
  }
  return false;
}

}  // namespace vorn::LexiconReading
