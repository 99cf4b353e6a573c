#pragma once
// The Unicode text services the algorithms over transcripts need, on UTF-8 strings:
// user-perceived characters (extended grapheme clusters), canonical equivalence (through
// NFC), the default lower-case mapping and a few character properties. Invalid UTF-8
// never fails: each bad byte reads as U+FFFD. All functions are pure and safe on any
// thread.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::Unicode {

// The text cut into its user-perceived characters, each a view into `text` (which must
// outlive them); joined in order they give back `text` byte for byte.
std::vector<std::string_view> characters(std::string_view text);

// The number of user-perceived characters.
std::size_t characterCount(std::string_view text);

// characterCount of each text, in one pass over them all: cheaper than a call per text when
// there are many short ones.
std::vector<std::size_t> characterCounts(const std::vector<std::string>& texts);

// The canonical composition (NFC) of `text`. Two texts are canonically equivalent exactly
// when their NFC forms are equal.
std::string nfc(std::string_view text);

// `text` under the default, locale-independent Unicode lower-case mapping.
std::string lowercased(std::string_view text);

// `text` under the default, locale-independent Unicode upper-case mapping, which may
// lengthen it ("ß" becomes "SS").
std::string uppercased(std::string_view text);

// Whether every byte of `text` is below 0x80. Such text is valid UTF-8, already in every
// normal form, and one character per byte except CR LF.
inline bool isASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past
// U+10FFFF). The empty text is.
bool isValidUTF8(std::string_view text);

// `text` with each ill-formed part of its UTF-8 replaced by U+FFFD; valid text unchanged.
std::string repairedUTF8(std::string_view text);

// The first code point of `text`; U+FFFD when it starts with invalid UTF-8, 0 when empty.
char32_t firstScalar(std::string_view text);

// Code point properties.
bool isAlphabetic(char32_t c);   // the Alphabetic property
bool isNumeric(char32_t c);      // any numeric type (decimal, digit or numeric)
bool isPunctuation(char32_t c);  // a punctuation general category (Pc, Pd, Ps, Pe, Pi, Pf, Po)
bool isSymbol(char32_t c);       // a symbol general category (Sm, Sc, Sk, So)
bool isWhiteSpace(char32_t c);   // the White_Space property

}  // namespace vorn::Unicode
