/*
 * Holds Base64 to exact output when encoding, and to refusing with nullopt, not a partial result,
 * when text breaks the padded standard form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Infra/Base64.hpp"

namespace vorn {
namespace {

TEST(Base64Test, EncodesTheStandardVectorsAndDecodesThemBack) {
  struct Row {
    std::string bytes;
    std::string text;
  };
  // The last row reaches both symbol characters: bytes 00 FF FE split into the six-bit values 0,
  // 15, 63, 62, hence "AP/+".
  const Row rows[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Base64::encode(row.bytes), row.text) << row.text;
    EXPECT_EQ(Base64::decode(row.text), row.bytes) << row.text;
  }
}

TEST(Base64Test, RefusesAnythingButThePaddedStandardForm) {
  for (const char* text : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm 9", "Zg==Zg==", "Zm-_", "=Zm9", "Zg=a"}) {
    EXPECT_EQ(Base64::decode(text), std::nullopt) << text;
  }
  // The explicit length keeps the trailing zero byte, which a plain literal would drop.
  EXPECT_EQ(Base64::decode(std::string("Zm9\0", 4)), std::nullopt);
}

}  // namespace
}  // namespace vorn
