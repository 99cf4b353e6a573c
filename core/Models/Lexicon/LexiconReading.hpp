#pragma once
// How a text sounds, for comparing proper nouns with the forms speech recognition wrote
// for them, often in another script. Pure functions, safe on any thread.

#include <string>
#include <string_view>

namespace vorn::LexiconReading {

// The Latin reading of a text: Han characters become toneless Mandarin pinyin, every
// diacritic is dropped, the whole is lower-cased and only letters, marks and digits
// (general categories L, M and N) are kept: "北京" → "beijing", "GPT-4o" → "gpt4o",
// "Café" → "cafe". The pinyin of a character with several readings is ICU's choice and
// is stored with entries, so it must not change between runs.
std::string of(std::string_view text);

// The edit distance of two readings over user-perceived characters (canonically
// equivalent characters are equal), divided by the longer length: 0 for equal texts,
// 1 when exactly one is empty or nothing is shared. Symmetric.
double distance(std::string_view a, std::string_view b);

// Whether the text holds a code point in U+4E00–U+9FFF, U+3400–U+4DBF or U+F900–U+FAFF.
// Ideographs of the supplementary planes, kana and Hangul do not count.
bool containsHan(std::string_view text);

// Whether one code point lies in those ranges.
constexpr bool isHanScalar(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace vorn::LexiconReading
