#include "Database/SearchHitTiming.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

#include "Engines/KaraokeAlignment.hpp"

namespace vorn {

namespace {

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Case- and diacritic-folded form of one piece of text: decomposed, combining marks
// removed, case-folded.
icu::UnicodeString fold(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString decomposed = U_SUCCESS(status) ? nfd->normalize(text, status) : text;
  if (U_FAILURE(status)) decomposed = text;
  icu::UnicodeString out;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
  }
  out.foldCase();
  return out;
}

// One character-break iterator per thread: making one is far dearer than using it.
icu::BreakIterator* characterBreaks() {
  thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return breaks.get();
}

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// In ASCII every byte is a character, except that "\r\n" is one.
std::size_t asciiCharacterCount(std::string_view s, std::size_t end) {
  std::size_t count = end;
  for (std::size_t i = 1; i < end; ++i)
    if (s[i - 1] == '\r' && s[i] == '\n') --count;
  return count;
}

std::size_t characterCount(const std::string& text) {
  if (isASCII(text)) return asciiCharacterCount(text, text.size());
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  icu::BreakIterator* breaks = characterBreaks();
  if (!breaks) return static_cast<std::size_t>(u.countChar32());
  breaks->setText(u);
  std::size_t count = 0;
  for (int32_t p = breaks->next(); p != icu::BreakIterator::DONE; p = breaks->next()) ++count;
  return count;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

HitTimer::HitTimer(std::string_view query) : query_(trimSpacesAndTabs(query)) {}
HitTimer::~HitTimer() = default;

std::optional<std::size_t> HitTimer::characterOffset(std::string_view text, std::string_view query) {
  if (isASCII(text) && isASCII(query)) {
    // Plain ASCII folds by lower-casing alone. A match must start on a character, so not
    // between the two bytes of "\r\n".
    if (query.empty() || query.size() > text.size()) return std::nullopt;
    for (std::size_t at = 0; at + query.size() <= text.size(); ++at) {
      if (at > 0 && text[at - 1] == '\r' && text[at] == '\n') continue;
      std::size_t k = 0;
      while (k < query.size() && asciiLower(text[at + k]) == asciiLower(query[k])) ++k;
      if (k == query.size()) return asciiCharacterCount(text, at);
    }
    return std::nullopt;
  }
  icu::UnicodeString foldedQuery =
      fold(icu::UnicodeString::fromUTF8(icu::StringPiece(query.data(), static_cast<int32_t>(query.size()))));
  if (foldedQuery.isEmpty()) return std::nullopt;

  // Fold character by character, remembering where each character's folded form begins,
  // so that a match in the folded text maps back to a character position.
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator* breaks = characterBreaks();
  if (!breaks) return std::nullopt;
  breaks->setText(source);
  icu::UnicodeString folded;
  std::vector<int32_t> characterStarts;  // folded offset where character i begins
  for (int32_t start = breaks->first(), end = breaks->next(); end != icu::BreakIterator::DONE;
       start = end, end = breaks->next()) {
    characterStarts.push_back(folded.length());
    folded.append(fold(icu::UnicodeString(source, start, end - start)));
  }
  for (int32_t at = folded.indexOf(foldedQuery); at >= 0; at = folded.indexOf(foldedQuery, at + 1)) {
    auto it = std::lower_bound(characterStarts.begin(), characterStarts.end(), at);
    if (it != characterStarts.end() && *it == at) return static_cast<std::size_t>(it - characterStarts.begin());
  }
  return std::nullopt;
}

std::optional<std::int64_t> HitTimer::hitWordStartMs(const std::string& text, const std::vector<Word>& words) const {
  if (query_.empty() || words.empty()) return std::nullopt;
  auto offset = characterOffset(text, query_);
  if (!offset) return std::nullopt;
  std::size_t end = 0;
  for (const auto& token : KaraokeAlignment::tokens(text, words)) {
    end += characterCount(token.text);
    if (end > *offset) return token.word ? std::optional<std::int64_t>(token.word->startMs) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vorn
