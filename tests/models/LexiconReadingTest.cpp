// Readings, the Han test and the distance of readings.

#include <gtest/gtest.h>

#include "Models/Lexicon/LexiconReading.hpp"

namespace vorn {
namespace {

TEST(LexiconReading, ReadsTextsAsLowerCaseLettersAndDigits) {
  struct Row {
    const char* text;
    const char* reading;
  };
  const Row rows[] = {
      {"", ""},
      {"Zoom", "zoom"},
      {"GPT-4o", "gpt4o"},
      {"Caf\xC3\xA9", "cafe"},    // precomposed é
      {"Cafe\xCC\x81", "cafe"},   // e + combining acute
      {"O'Neil", "oneil"},
      {"北京", "beijing"},          // the blank between syllables goes
      {"iPhone 15 北京", "iphone15beijing"},
      {" ,.;!? -- \xE3\x80\x82\xE2\x80\x94 ", ""},  // punctuation only, ASCII and CJK
      {"ZO\xC3\x8B", "zoe"},      // Ë: lower-cased after the diacritic goes
      {"\xE2\x91\xA0", "\xE2\x91\xA0"},  // ① is a number (No) and has no lower case
  };
  for (const Row& row : rows) EXPECT_EQ(LexiconReading::of(row.text), row.reading) << row.text;
}

// Stored readings are compared with readings computed later, so the pinyin ICU 72 picks
// for characters with several readings must not drift.
TEST(LexiconReading, PinsThePinyinOfPolyphonicCharacters) {
  struct Row {
    const char* text;
    const char* reading;
  };
  const Row rows[] = {
      {"重", "zhong"}, {"重庆", "chongqing"}, {"长", "zhang"},  {"长城", "zhangcheng"},
      {"行", "xing"},  {"银行", "yinxing"},   {"乐", "le"},     {"音乐", "yinle"},
      {"还", "hai"},   {"都", "dou"},         {"朝阳", "chaoyang"}, {"了", "le"},
  };
  for (const Row& row : rows) EXPECT_EQ(LexiconReading::of(row.text), row.reading) << row.text;
}

TEST(LexiconReading, FindsHanOnlyInTheThreeBlocks) {
  struct Row {
    const char* text;
    bool han;
  };
  const Row rows[] = {
      {"", false},
      {"Acme", false},
      {"Acme\xE4\xB8\xAD" "Corp", true},      // 中 among Latin letters
      {"\xE3\x90\x80", true},                   // U+3400
      {"\xEF\xA4\x80", true},                   // U+F900
      {"\xE4\xB8\x80", true},                   // U+4E00
      {"\xE9\xBF\xBF", true},                   // U+9FFF
      {"\xF0\xA0\x80\x80", false},              // U+20000, a supplementary ideograph
      {"\xE3\x81\x8B\xE3\x81\xAA\xE3\x82\xAB", false},  // kana
      {"\xE3\x80\x82", false},                  // ideographic full stop
      {"\xFF\xFE\xE4", false},                  // bytes that are not UTF-8
  };
  for (const Row& row : rows) EXPECT_EQ(LexiconReading::containsHan(row.text), row.han) << row.text;
}

TEST(LexiconReading, MeasuresDistanceInCharacters) {
  struct Row {
    const char* a;
    const char* b;
    double distance;
  };
  const Row rows[] = {
      {"", "", 0.0},
      {"", "abc", 1.0},
      {"abc", "", 1.0},
      {"abc", "abc", 0.0},
      {"abc", "abd", 1.0 / 3},
      {"flaw", "lawn", 0.5},
      {"a", "abc", 2.0 / 3},
      {"caf\xC3\xA9", "cafe\xCC\x81", 0.0},  // é and e + U+0301 are one equal character
      {"caf\xC3\xA9", "cafe", 0.25},
      {"\xE5\x8C\x97\xE4\xBA\xAC", "\xE5\x8C\x97\xE6\x99\xAF", 0.5},  // 北京 / 北景
      {"a\r\nb", "a\nb", 1.0 / 3},           // CR LF is one character
  };
  for (const Row& row : rows) {
    EXPECT_DOUBLE_EQ(LexiconReading::distance(row.a, row.b), row.distance) << row.a << " / " << row.b;
    EXPECT_DOUBLE_EQ(LexiconReading::distance(row.b, row.a), row.distance) << row.b << " / " << row.a;
  }
}

}  // namespace
}  // namespace vorn
