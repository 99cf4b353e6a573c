#include "Infra/L10n/LocalizedFormat.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace vorn {
namespace {

struct FormatCase {
  const char* format;
  std::vector<L10nArg> values;
  const char* expected;
};

TEST(LocalizedFormat, FillsPlaceholdersOfEveryKindAndKeepsTheRestAsWritten) {
  const FormatCase cases[] = {
      {"Speaker %lld", {3}, "Speaker 3"},
      {"Microphone + %@", {"Zoom"}, "Microphone + Zoom"},
      {"Incomplete download (%lld/%lld bytes)", {10, 200}, "Incomplete download (10/200 bytes)"},
      {"%ld|%i|%u|%hhd|%zd|%d", {1, 2, 3, 4, 5, 6}, "1|2|3|4|5|6"},
      {"%lld", {LLONG_MIN}, "-9223372036854775808"},
      // Translations may reorder their values.
      {"%2$@ vor %1$@", {"a", "b"}, "b vor a"},
      {"%1$@ / %1$@", {"x"}, "x / x"},
      {"100%% of %d", {5}, "100% of 5"},
      {"%05d|%-4d|%+d|% d|%3d", {42, 7, 3, 4, -5}, "00042|7   |+3| 4| -5"},
      {"%.1f MB|%f", {1.26, 0.5}, "1.3 MB|0.500000"},
      {"[%4@]", {"é"}, "[   é]"},
      // A value of another kind than asked for shows in its plain form.
      {"%d", {"text"}, "text"},
      {"%@|%@", {2.5, 7}, "2.5|7"},
      {"%d", {-7.9}, "-7"},
      {"%.2f", {3}, "3.00"},
      // No value left, an unknown form, or a bad position: kept as written.
      {"%@ and %@", {"only"}, "only and %@"},
      {"%3$@", {"a"}, "%3$@"},
      {"%0$@", {"a"}, "%0$@"},
      {"%s %@", {"x"}, "%s x"},
      {"%l@ %@", {"x"}, "%l@ x"},
      {"%lllld", {1}, "%lllld"},
      {"trailing %", {1}, "trailing %"},
      {"%", {}, "%"},
      {"no placeholders", {"unused"}, "no placeholders"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(formatLocalized(c.format, c.values), c.expected) << "format: " << c.format;
  }
}

TEST(LocalizedFormat, AHostileTranslationCannotReadPastTheValues) {
  // Far more placeholders than values, huge widths and precisions: all stay bounded.
  std::vector<L10nArg> values = {1, 2, 3.5};
  std::string out = formatLocalized("%d %n %s %p %x %99999999999d %.99999f %d", values);
  EXPECT_EQ(out.substr(0, 15), "1 %n %s %p %x  ");
  EXPECT_LT(out.size(), 2000u);
  EXPECT_EQ(out.substr(out.size() - 3), " %d");
}

}  // namespace
}  // namespace vorn
