/*
 * Turns dates into text through ICU: formatDate applies a given pattern, while shortMonthDayTime
 * first picks a pattern that suits the current locale and then hands it to formatDate.
 */
#include "Infra/L10n/DateFormatting.hpp"

#include <memory>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "Platform/Locale.hpp"

namespace vorn {

std::optional<std::string> formatDate(Date date, std::string_view pattern, std::string_view localeID) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(std::string(localeID).c_str());
  icu::SimpleDateFormat format(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), locale,
      status);
  if (U_FAILURE(status)) return std::nullopt;
  // The format takes ownership of the new zone object and deletes it.
  format.adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString text;
  // ICU counts time in milliseconds since 1970, hence the factor.
  format.format(date.timeIntervalSince1970() * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

std::string shortMonthDayTime(Date date) {
  const std::string localeID = Locale::current().identifier();
  std::string pattern = "MMM d, HH:mm";
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(icu::Locale(localeID.c_str()), status));
  if (U_SUCCESS(status) && generator) {
    icu::UnicodeString best = generator->getBestPattern(icu::UnicodeString::fromUTF8("MMMdjmm"), status);
    if (U_SUCCESS(status)) {
      // The fallback pattern is given up only once ICU has delivered a better one, so a failure at
      // either step above leaves it usable.
      pattern.clear();
      best.toUTF8String(pattern);
    }
  }
  return formatDate(date, pattern, localeID).value_or("");
}

}  // namespace vorn
