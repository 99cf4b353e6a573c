#include "Infra/Storage/ByteCountFormat.hpp"

#include <array>
#include <cstdio>

#include <unicode/numberformatter.h>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

namespace {

struct Unit {
  const char* key;           // the localization key, the number standing for "%@"
  int fractionDigits;        // at most this many digits after the decimal point
  std::uint64_t divisor;     // 10^(3·power − fractionDigits): one step of the last digit
};

constexpr std::array<Unit, 6> kUnits = {{
    {"%@ KB", 0, 1000ULL},
    {"%@ MB", 1, 100000ULL},
    {"%@ GB", 2, 10000000ULL},
    {"%@ TB", 2, 10000000000ULL},
    {"%@ PB", 2, 10000000000000ULL},
    {"%@ EB", 2, 10000000000000000ULL},
}};

std::string number(std::uint64_t scaled, int fractionDigits, bool negative, std::string_view localeIdentifier) {
  double value = static_cast<double>(scaled);
  for (int i = 0; i < fractionDigits; ++i) value /= 10;
  if (negative) value = -value;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(std::string(localeIdentifier).c_str());
  icu::UnicodeString text = icu::number::NumberFormatter::withLocale(locale)
                                .precision(icu::number::Precision::minMaxFraction(0, fractionDigits))
                                .formatDouble(value, status)
                                .toString(status);
  std::string out;
  if (U_FAILURE(status)) {
    char plain[48];
    std::snprintf(plain, sizeof plain, "%.*f", fractionDigits, value);
    return plain;
  }
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes, std::string_view localeIdentifier) {
  if (bytes == 0) return VornCoreL10n::string("Zero KB");
  if (bytes == 1) return VornCoreL10n::string("1 byte");
  bool negative = bytes < 0;
  // The magnitude as unsigned, so that the most negative count has one too.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  if (magnitude < 1000) {
    return VornCoreL10n::string("%@ bytes", {number(magnitude, 0, negative, localeIdentifier)});
  }
  // Pick the unit in which the count, rounded half up to that unit's digits, stays
  // below 1000. Integer arithmetic, so the rounding is exact at every boundary.
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    const Unit& unit = kUnits[i];
    std::uint64_t scaled = magnitude / unit.divisor + (magnitude % unit.divisor >= unit.divisor / 2 ? 1 : 0);
    std::uint64_t limit = 1000;
    for (int d = 0; d < unit.fractionDigits; ++d) limit *= 10;
    if (scaled < limit || i + 1 == kUnits.size()) {
      return VornCoreL10n::string(unit.key, {number(scaled, unit.fractionDigits, negative, localeIdentifier)});
    }
  }
  return {};
}

}  // namespace vorn
