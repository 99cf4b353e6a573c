#include "Infra/Text/EvalText.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <unordered_map>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace vorn::EvalText {

namespace {

// U+2581, the word-boundary mark of subword tokenisers.
constexpr std::string_view kWordBoundaryMark = "\xE2\x96\x81";

constexpr std::array<std::string_view, 10> kDigitNumerals = {"零", "一", "二", "三", "四",
                                                              "五", "六", "七", "八", "九"};

bool isCJKScalar(UChar32 scalar) {
  return (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF);
}

bool isASCIILetter(UChar32 scalar) { return (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z'); }

std::string replaceWordBoundaryMarks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(kWordBoundaryMark, at)) != std::string_view::npos;) {
    out.append(text.substr(at, found - at));
    out.push_back(' ');
    at = found + kWordBoundaryMark.size();
  }
  out.append(text.substr(at));
  return out;
}

// Replaces every stretch from `open` to the nearest `close` after it, both included,
// with one blank: what the pattern `open[^close]*close` matches, scanning left to right.
// When an `open` has no `close` after it, no later one has either, and the scan ends.
// The marks are ASCII, so they never match inside a multi-byte UTF-8 sequence.
std::string blankStretches(std::string_view text, char open, char close) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t start = text.find(open, at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find(close, start + 1);
    if (end == std::string_view::npos) break;
    out.append(text.substr(at, start - at));
    out.push_back(' ');
    at = end + 1;
  }
  out.append(text.substr(at));
  return out;
}

// Ill-formed UTF-8 becomes U+FFFD here, so everything after works on well-formed text.
icu::UnicodeString lowerCased(icu::UnicodeString text) {
  text.toLower(icu::Locale::getRoot());
  return text;
}

std::string utf8(const icu::UnicodeString& text, int32_t start, int32_t length) {
  std::string out;
  text.tempSubString(start, length).toUTF8String(out);
  return out;
}

// Calls visit(start, length) for each user-perceived character of `text`. Creating a
// break iterator loads rules, so each thread keeps one.
template <typename Visit>
void forEachCharacter(const icu::UnicodeString& text, Visit visit) {
  thread_local std::unique_ptr<icu::BreakIterator> characters = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(iterator) : nullptr;
  }();
  if (!characters) {  // no break rules: fall back to one scalar at a time
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) visit(at, text.moveIndex32(at, 1) - at);
    return;
  }
  characters->setText(text);
  int32_t start = characters->first();
  for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
    visit(start, end - start);
  }
}

void trimApostrophes(Tokens& tokens) {
  for (std::string& token : tokens) {
    std::size_t first = token.find_first_not_of('\'');
    if (first == std::string::npos) {
      token.clear();
      continue;
    }
    token.erase(token.find_last_not_of('\'') + 1);
    token.erase(0, first);
  }
  std::erase_if(tokens, [](const std::string& token) { return token.empty(); });
}

// The forms under which canonically equivalent tokens compare equal as bytes: their NFC
// texts. Nearly every token is already in NFC and is viewed in place; only the others
// are normalised into storage owned here.
class CanonicalTokens {
 public:
  explicit CanonicalTokens(const Tokens& tokens) {
    keys_.reserve(tokens.size());
    for (const std::string& token : tokens) keys_.push_back(canonical(token));
  }
  const std::vector<std::string_view>& keys() const { return keys_; }

 private:
  std::string_view canonical(const std::string& token) {
    if (std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return token;
    }
    // A lone character of the two CJK blocks (the tokens of Chinese) neither decomposes
    // nor composes: it is its own NFC form.
    if (token.size() == 3) {
      int32_t at = 0;
      UChar32 scalar;
      U8_NEXT(reinterpret_cast<const uint8_t*>(token.data()), at, 3, scalar);
      if (at == 3 && isCJKScalar(scalar)) return token;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc->isNormalizedUTF8(token, status) || U_FAILURE(status)) return token;
    std::string normalized;
    icu::StringByteSink<std::string> sink(&normalized);
    nfc->normalizeUTF8(0, token, sink, nullptr, status);
    if (U_FAILURE(status)) return token;
    return owned_.emplace_back(std::move(normalized));
  }

  std::vector<std::string_view> keys_;
  std::deque<std::string> owned_;  // a deque keeps its elements in place as it grows
};

// Numbers both lists' tokens by canonical form, so that comparing two tokens is
// comparing two integers.
std::pair<std::vector<int>, std::vector<int>> interned(const Tokens& first, const Tokens& second) {
  CanonicalTokens firstKeys(first), secondKeys(second);
  std::unordered_map<std::string_view, int> ids;
  auto number = [&ids](const CanonicalTokens& tokens) {
    std::vector<int> out;
    out.reserve(tokens.keys().size());
    for (std::string_view key : tokens.keys()) {
      out.push_back(ids.try_emplace(key, static_cast<int>(ids.size())).first->second);
    }
    return out;
  };
  auto firstIDs = number(firstKeys);
  return {std::move(firstIDs), number(secondKeys)};
}

}  // namespace

Tokens normalizeMixed(std::string_view input) {
  std::string text = replaceWordBoundaryMarks(input);
  text = blankStretches(text, '<', '>');
  text = blankStretches(text, '[', ']');
  text = blankStretches(text, '(', ')');

  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString folded = nfkc->normalize(unicode, status);
    if (U_SUCCESS(status)) unicode = std::move(folded);
  }
  unicode = lowerCased(std::move(unicode));

  Tokens tokens;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  forEachCharacter(unicode, [&](int32_t start, int32_t length) {
    UChar32 first = unicode.char32At(start);
    bool single = U16_LENGTH(first) == length;
    if (single && first >= '0' && first <= '9') {
      // A digit reads as its numeral, which is a CJK character and so a token of its own.
      flush();
      tokens.emplace_back(kDigitNumerals[static_cast<std::size_t>(first - '0')]);
    } else if (isCJKScalar(first)) {
      flush();
      tokens.push_back(utf8(unicode, start, length));
    } else if (single && (isASCIILetter(first) || first == '\'')) {
      word.push_back(static_cast<char>(first));
    } else {
      flush();
    }
  });
  flush();
  trimApostrophes(tokens);
  return tokens;
}

Tokens normalizeEnglish(std::string_view input) {
  icu::UnicodeString unicode = lowerCased(icu::UnicodeString::fromUTF8(replaceWordBoundaryMarks(input)));
  Tokens tokens;
  int32_t wordStart = 0, wordLength = 0;
  auto flush = [&] {
    if (wordLength > 0) tokens.push_back(utf8(unicode, wordStart, wordLength));
    wordLength = 0;
  };
  forEachCharacter(unicode, [&](int32_t start, int32_t length) {
    UChar32 first = unicode.char32At(start);
    bool kept = (U_GET_GC_MASK(first) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 || (first == '\'' && length == 1);
    if (!kept) {
      flush();
      return;
    }
    if (wordLength == 0) wordStart = start;
    wordLength += length;
  });
  flush();
  return tokens;
}

Tokens normalize(std::string_view text, std::string_view lang) {
  return lang == "en" ? normalizeEnglish(text) : normalizeMixed(text);
}

bool isCJK(std::string_view character) {
  if (character.empty()) return false;
  int32_t at = 0;
  UChar32 scalar;
  U8_NEXT(reinterpret_cast<const uint8_t*>(character.data()), at, static_cast<int32_t>(character.size()), scalar);
  return isCJKScalar(scalar);
}

std::int64_t editDistance(const Tokens& first, const Tokens& second) {
  if (first.empty()) return static_cast<std::int64_t>(second.size());
  if (second.empty()) return static_cast<std::int64_t>(first.size());
  auto [a, b] = interned(first, second);
  std::vector<std::int64_t> previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<std::int64_t>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = static_cast<std::int64_t>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::int64_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

bool containsSubsequence(const Tokens& haystack, const Tokens& needle) {
  if (needle.empty() || haystack.size() < needle.size()) return false;
  CanonicalTokens hay(haystack), pin(needle);
  return std::search(hay.keys().begin(), hay.keys().end(), pin.keys().begin(), pin.keys().end()) !=
         hay.keys().end();
}

}  // namespace vorn::EvalText
