#include "Infra/Logging/ProviderError.hpp"

#include <unicode/utf8.h>

#include <vector>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn {

namespace {

constexpr std::size_t kLongestMessage = 300;

bool isLineSeparator(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// A provider's message as one line: split at every line separator, each line trimmed of
// blanks, empty lines dropped, the rest joined by one blank and cut to 300 characters.
std::string flattened(std::string_view message) {
  std::string joined;
  auto take = [&joined](std::string_view line) {
    const std::string_view kept = detail::trimmed(line, detail::TrimSet::blanks);
    if (kept.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += kept;
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const auto length = static_cast<int32_t>(message.size());
  int32_t lineStart = 0;
  for (int32_t i = 0; i < length;) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0 && isLineSeparator(c)) {
      take(message.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(at - lineStart)));
      lineStart = i;
    }
  }
  take(message.substr(static_cast<std::size_t>(lineStart)));

  if (Unicode::characterCount(joined) <= kLongestMessage) return joined;
  const std::vector<std::string_view> characters = Unicode::characters(joined);
  const std::string_view& last = characters[kLongestMessage - 1];
  std::string cut(joined.data(), static_cast<std::size_t>(last.data() + last.size() - joined.data()));
  return cut + "\u2026";
}

std::string withDetail(const std::string& base, std::string_view message) {
  const std::string line = flattened(message);
  return line.empty() ? base : base + ":" + line;
}

template <class... Cases>
struct Overloaded : Cases... {
  using Cases::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17 builds the fuzz
// targets).
template <class... Cases>
Overloaded(Cases...) -> Overloaded<Cases...>;

std::string describe(const ProviderError::Case& error) {
  using E = ProviderError;
  return std::visit(
      Overloaded{
          [](const E::unauthorized& e) {
            return withDetail(VornCoreL10n::string("Invalid or expired API key — check it in Settings"), e.message);
          },
          [](const E::rateLimited& e) {
            return withDetail(VornCoreL10n::string("Provider rate limited (429) — try again in a moment"), e.message);
          },
          [](const E::serverError& e) {
            return withDetail(VornCoreL10n::string("Provider error (%lld) — try again in a moment", {e.status}), e.message);
          },
          [](const E::badRequest& e) { return e.message; },
          [](const E::network& e) { return VornCoreL10n::string("Network error: %@", {e.message}); },
          [](const E::malformedResponse& e) {
            return withDetail(VornCoreL10n::string("The provider returned an unreadable response — try again"), e.message);
          },
          [](const E::truncated&) {
            return VornCoreL10n::string("The AI output hit the provider's length limit and was cut off");
          },
          [](const E::emptyTranscript&) { return VornCoreL10n::string("Nothing transcribed yet"); },
      },
      error);
}

}  // namespace

ProviderError::ProviderError(Case error) : std::runtime_error(describe(error)), error_(std::move(error)) {}

std::string ProviderError::errorDescription() const { return describe(error_); }

}  // namespace vorn
