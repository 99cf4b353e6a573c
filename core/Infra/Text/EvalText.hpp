#pragma once
// Turns free text into lists of comparable tokens, so that two texts compare regardless
// of case, width, digits, markup and punctuation: the grounding check matches summary
// texts against the transcript with normalizeMixed and containsSubsequence, and the
// evaluation of transcripts against reference texts uses the rest.
//
// Mixed text is Chinese with English embedded: every Chinese character becomes a token of
// its own and every English word one token, so comparisons run per character for Chinese
// and per word for English. Texts are UTF-8; a character is a user-perceived character
// (a grapheme cluster), and two tokens are equal when they are canonically equivalent.
//
// All functions are pure and safe on any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::EvalText {

using Tokens = std::vector<std::string>;

// The tag of these normalisation rules, stored beside evaluation results.
inline constexpr std::string_view version = "vorn-norm-v1(d4 口径;en 为基础版,whisper normalizer 待移植)";

// Mixed Chinese and English: drops tags ("<...>"), square-bracketed and ASCII-parenthesised
// stretches, folds width and case (NFKC, lower case), spells each ASCII digit as its
// Chinese numeral (a year becomes four numerals), then makes each CJK character a token
// and each run of ASCII letters and apostrophes a token, with apostrophes trimmed from the
// ends. Everything else separates tokens and is dropped, including letters outside ASCII.
Tokens normalizeMixed(std::string_view text);

// English: lower-cases the text and splits it into runs of letters, numbers (in the
// Unicode sense, so accents and other scripts' digits stay) and apostrophes, which are
// kept wherever they stand. No width folding, no removal of brackets.
Tokens normalizeEnglish(std::string_view text);

// normalizeEnglish for the language code "en" (exactly), normalizeMixed for any other.
Tokens normalize(std::string_view text, std::string_view lang);

// True when the first Unicode scalar of `character` lies in U+4E00...U+9FFF or
// U+3400...U+4DBF; false for an empty text.
bool isCJK(std::string_view character);

// The Levenshtein distance between two token lists: inserting, deleting or replacing one
// token costs 1.
std::int64_t editDistance(const Tokens& first, const Tokens& second);

// True when `needle` occurs in `haystack` as a contiguous run of equal tokens. An empty
// needle is never contained, not even in an empty haystack.
bool containsSubsequence(const Tokens& haystack, const Tokens& needle);

}  // namespace vorn::EvalText
