#include <gtest/gtest.h>

#include <string>

#include "Platform/RawDeflate.hpp"
#include "DiagnosticsFixtures.hpp"

namespace vorn {
namespace {

TEST(RawDeflate, Crc32IsTheChecksumOfZip) {
  struct Row {
    std::string bytes;
    std::uint32_t crc;
  };
  const Row rows[] = {
      {"", 0},
      {"123456789", 0xCBF43926},  // the algorithm's check value
      {"a", 0xE8B7BE43},
      {std::string(1, '\0'), 0xD202EF8D},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
  };
  for (const Row& row : rows) EXPECT_EQ(RawDeflate::crc32(row.bytes), row.crc) << "\"" << row.bytes << "\"";
}

TEST(RawDeflate, CompressesTextIntoABareStreamThatInflatesBack) {
  const std::string text = testing::jsonLines(500);
  auto compressed = RawDeflate::compressIfSmaller(text);
  ASSERT_TRUE(compressed);
  EXPECT_LT(compressed->size(), text.size() / 4);
  // Inflated as a bare stream: a zlib header or trailer would fail it.
  EXPECT_EQ(testing::inflateRaw(*compressed, text.size()), text);
}

TEST(RawDeflate, GivesNothingWhenTheStreamWouldNotBeSmaller) {
  EXPECT_FALSE(RawDeflate::compressIfSmaller(""));
  EXPECT_FALSE(RawDeflate::compressIfSmaller("a"));  // a stream takes at least two bytes
  EXPECT_FALSE(RawDeflate::compressIfSmaller(testing::randomBytes(65536, 1)));
}

}  // namespace
}  // namespace vorn
