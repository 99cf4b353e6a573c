#include "Infra/L10n/DateFormatting.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

namespace vorn {

std::optional<std::string> formatDate(Date date, std::string_view pattern, std::string_view localeID) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale locale(std::string(localeID).c_str());
  icu::SimpleDateFormat format(
      icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), locale,
      status);
  if (U_FAILURE(status)) return std::nullopt;
  format.adoptTimeZone(icu::TimeZone::createDefault());
  icu::UnicodeString text;
  format.format(date.timeIntervalSince1970() * 1000.0, text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace vorn
