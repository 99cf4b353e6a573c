/*
 * Splits, counts, normalises, case-maps and classifies UTF-8 text with ICU. The splitting,
 * counting, composing and case-mapping functions first take a byte-wise shortcut for ASCII. Beyond
 * it, splitting and counting share one break iterator per thread, so each use sets its text before
 * reading boundaries, while composing and case mapping go through UTF-16 and back. When ICU cannot
 * supply a service, the result is coarser but no error is reported.
 */
#include "Infra/Text/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <memory>

namespace vorn::Unicode {

namespace {

// Creating a break iterator loads rules; each thread makes one and resets it per text.
icu::BreakIterator* characterBreaks() {
  // A break iterator holds its text and position, so threads must not share one. The initialiser
  // runs once per thread: if creation fails, the null stays for that thread's lifetime and callers
  // use their fallbacks.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
  }();
  return iterator.get();
}

const icu::Normalizer2* nfcNormalizer() {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so callers must not delete it.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? normalizer : nullptr;
}

std::string toUTF8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> result;
  if (text.empty()) return result;
  if (isASCII(text)) {
    // In ASCII every byte is a character except CR LF, which is one.
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The extra step below skips the line feed of a pair: "a\r\nb" gives views of 1, 2 and 1
      // bytes.
      std::size_t length = (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      result.push_back(text.substr(i, length));
      i += length - 1;
    }
    return result;
  }
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  // Passing null makes ICU allocate the UText, so each return below has to close it; closing null
  // after a failed open does nothing.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!breaks || U_FAILURE(status)) {
    utext_close(utext);
    // Without boundaries the whole text stands as one character, which still joins back to the
    // input.
    result.push_back(text);
    return result;
  }
  // The iterator makes its own shallow clone of the UText, so closing ours later is fine, but the
  // clone still refers to the caller's bytes after the return. The next use must therefore set a
  // new text before moving the iterator.
  breaks->setText(utext, status);
  // Boundaries are native indexes of the UTF-8 text, so the views keep the original bytes.
  int32_t start = breaks->first();
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
    result.push_back(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  }
  utext_close(utext);
  return result;
}

std::size_t characterCount(std::string_view text) {
  if (text.empty()) return 0;
  if (isASCII(text)) {
    // Starts from the byte count and takes one off per CR LF: "a\r\nb" has 4 bytes and 3
    // characters.
    std::size_t count = text.size();
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
      if (text[i] == '\r' && text[i + 1] == '\n') --count;
    }
    return count;
  }
  // Counting needs no views: the text is walked once with a UText on the stack.
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
  if (!breaks || U_FAILURE(status)) {
    utext_close(&utext);
    // Agrees with characters(), which returns the whole text as one view in this case.
    return 1;
  }
  breaks->setText(&utext, status);
  std::size_t count = 0;
  // Setting the text leaves the iterator at the first boundary, so each next() is the end of one
  // more character.
  for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; end = breaks->next()) ++count;
  utext_close(&utext);
  return count;
}

std::vector<std::size_t> characterCounts(const std::vector<std::string>& texts) {
  std::vector<std::size_t> counts(texts.size(), 0);
  // The texts joined by line feeds: a character never spans a line feed except CR LF, whose
  // CR belongs to the text before, so each character counts for the text it starts in.
  std::string joined;
  std::vector<std::size_t> ends;  // where each text ends in `joined`
  std::size_t size = 0;
  for (const std::string& text : texts) size += text.size() + 1;
  joined.reserve(size);
  for (const std::string& text : texts) {
    joined += text;
    ends.push_back(joined.size());
    joined += '\n';
  }
  // Break positions are 32-bit: a larger whole is counted text by text.
  if (isASCII(joined) || joined.size() > static_cast<std::size_t>(INT32_MAX)) {
    // ASCII texts come here too, because characterCount then needs only a byte scan and no
    // iterator.
    for (std::size_t i = 0; i < texts.size(); ++i) counts[i] = characterCount(texts[i]);
    return counts;
  }
  icu::BreakIterator* breaks = characterBreaks();
  UErrorCode status = U_ZERO_ERROR;
  UText utext = UTEXT_INITIALIZER;
  utext_openUTF8(&utext, joined.data(), static_cast<int64_t>(joined.size()), &status);
  if (!breaks || U_FAILURE(status)) {
    utext_close(&utext);
    // The per-text call has its own fallback, giving 1 for a non-ASCII text when no iterator is
    // available.
    for (std::size_t i = 0; i < texts.size(); ++i) counts[i] = characterCount(texts[i]);
    return counts;
  }
  breaks->setText(&utext, status);
  // Index of the text being counted; it only moves forward, as boundaries ascend. For "é" and "ab"
  // the joined bytes end at 2 and 5, and characters start at 0, 2, 3, 4 and 5. Starts 2 and 5 are
  // line feeds, so the counts are 1 and 2.
  std::size_t text = 0;
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    const auto at = static_cast<std::size_t>(start);
    while (text < ends.size() && at > ends[text]) ++text;
    // An empty text ends where its own line feed starts, so it keeps the count 0.
    if (text < ends.size() && at < ends[text]) ++counts[text];  // at == end: the line feed itself
  }
  utext_close(&utext);
  return counts;
}

std::string nfc(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  const icu::Normalizer2* normalizer = nfcNormalizer();
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The fallback text is not composed, but its ill-formed bytes have already become U+FFFD.
  if (!normalizer) return toUTF8(source);
  UErrorCode status = U_ZERO_ERROR;
  // Joins sequences where a composed form exists: "e" followed by U+0301 becomes the single code
  // point U+00E9.
  icu::UnicodeString composed = normalizer->normalize(source, status);
  return toUTF8(U_SUCCESS(status) ? composed : source);
}

std::string lowercased(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the user's settings; under Turkish rules "I"
  // would become a dotless i.
  return toUTF8(source.toLower(icu::Locale::getRoot()));
}

std::string uppercased(std::string_view text) {
  if (isASCII(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Works on the whole string and not per character, since one character may map to several.
  return toUTF8(source.toUpper(icu::Locale::getRoot()));
}

bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // Moves past at least one byte even when the sequence is ill-formed, so the loop ends.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string repairedUTF8(std::string_view text) {
  // Valid text is copied directly, without the round trip through UTF-16.
  if (isValidUTF8(text)) return std::string(text);
  return toUTF8(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))));
}

char32_t firstScalar(std::string_view text) {
  if (text.empty()) return 0;
  int32_t offset = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
  // A text that starts with a NUL character also gives 0, so callers that must tell it from an
  // empty text have to check for emptiness themselves.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isNumeric(char32_t c) {
  // Wider than the decimal digits: "½" and "²" count as well.
  return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isPunctuation(char32_t c) {
  // The mask turns the category into a single bit, so one AND tests all the punctuation categories
  // together.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0;
}

bool isSymbol(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_S_MASK) != 0; }

// Includes line breaks and the no-break space, not just blanks.
bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

}  // namespace vorn::Unicode
