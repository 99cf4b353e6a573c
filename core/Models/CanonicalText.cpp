#include "Models/CanonicalText.hpp"

#include <functional>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Infra/Text/Unicode.hpp"

namespace vorn {
namespace {

using Unicode::isASCII;

const icu::Normalizer2* nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  return U_SUCCESS(status) ? normalizer : nullptr;
}

// The NFC form as UTF-16, or false when the text has none (invalid UTF-8, no ICU data).
bool normalized(std::string_view text, icu::UnicodeString& out) {
  const icu::Normalizer2* normalizer = nfc();
  if (normalizer == nullptr || !Unicode::isValidUTF8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  out = normalizer->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))), status);
  return U_SUCCESS(status);
}

// Valid UTF-8 already in NFC: two such texts are canonically equal only when their bytes are.
bool isNFC(std::string_view text) {
  const icu::Normalizer2* normalizer = nfc();
  if (normalizer == nullptr || !Unicode::isValidUTF8(text)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const bool result =
      normalizer->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), status);
  return U_SUCCESS(status) && result;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Pure ASCII text is already in every normal form.
  if (isASCII(a) && isASCII(b)) return false;
  if (isNFC(a) && isNFC(b)) return false;
  icu::UnicodeString na, nb;
  if (!normalized(a, na) || !normalized(b, nb)) return false;
  return na == nb;
}

std::string canonicalForm(std::string_view text) {
  icu::UnicodeString normalizedText;
  if (isASCII(text) || !normalized(text, normalizedText)) return std::string(text);
  std::string out;
  normalizedText.toUTF8String(out);
  return out;
}

std::size_t canonicalHash(std::string_view text) {
  if (isASCII(text)) return std::hash<std::string_view>{}(text);
  return std::hash<std::string>{}(canonicalForm(text));
}

}  // namespace vorn
