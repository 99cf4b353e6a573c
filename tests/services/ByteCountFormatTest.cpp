/*
 * Checks how byte counts become short text, first in English and then through other locales.
 * formatByteCount takes its locale as an argument, while StorageStats::format goes by the current
 * one, so the last cases must put a locale in force first.
 */
#include "Infra/Storage/ByteCountFormat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "Infra/L10n/ModuleResources.hpp"
#include "Infra/Storage/StorageStats.hpp"
#include "Platform/Fake/FakeLocale.hpp"

namespace vorn {
namespace {

TEST(ByteCountFormat, ShowsDecimalUnitsRoundedToTheirDigits) {
  // Halves round away from zero, so 1500 gives 2 KB and -1500 gives -2 KB. Rounding can also
  // change the unit: 999950000 is 999.95 MB, which would round to 1000 MB and so shows as 1 GB.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999499, "999 KB"},
      {999500, "1 MB"},  // would round to "1000 KB"
      {1000000, "1 MB"},
      {1050000, "1.1 MB"},
      {1549999, "1.5 MB"},
      {12345678, "12.3 MB"},
      {999950000, "1 GB"},
      {1250000000, "1.25 GB"},
      {1204999999, "1.2 GB"},
      {1000000000000, "1 TB"},
      {1000000000000000, "1 PB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
      {-1, "-1 bytes"},
      {-1500, "-2 KB"},
      {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
  };
  ScopedModuleResources english(nullptr);
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(formatByteCount(bytes, "en_US"), expected) << "bytes: " << bytes;
  }
}

TEST(ByteCountFormat, FollowsTheLocaleForNumbersAndUnitNames) {
  {
    // The block ends the null override before the Chinese cases, which need the shipped unit
    // names.
    ScopedModuleResources english(nullptr);
    EXPECT_EQ(formatByteCount(1500000, "de_DE"), "1,5 MB");
    EXPECT_EQ(formatByteCount(1250000000, "fr_FR"), "1,25 GB");
  }
  // The shipped tables, through the current locale as StorageStats::format sees it.
  FakeLocale chinese("zh_CN");
  ScopedLocale scoped(chinese);
  EXPECT_EQ(StorageStats::format(0), "零 KB");
  EXPECT_EQ(StorageStats::format(532), "532 字节");
  EXPECT_EQ(StorageStats::format(1500000), "1.5 MB");
}

}  // namespace
}  // namespace vorn
