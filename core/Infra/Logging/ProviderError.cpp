/*
 * Turns one case of provider failure into an exception with a readable, localised message.
 * Construction runs in a fixed order: the case's message first goes through redactingSecrets, then
 * describe builds the what() text from the result, and last the redacted case is stored. Redaction
 * makes three passes over the text, for the caller's own key, for bearer tokens and for "sk-"
 * keys, and all three share one copying loop. The helpers keep no state between calls.
 */
#include "Infra/Logging/ProviderError.hpp"

#include <unicode/utf8.h>

#include <vector>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn {

namespace {

constexpr std::size_t kLongestMessage = 300;
constexpr std::string_view kRedacted = "[redacted]";
// In bytes. Shorter stretches stay as they are, so a short key or the word after "bearer" does not
// blank out ordinary text.
constexpr std::size_t kShortestSecret = 8;

bool isASCIIAlphanumeric(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The characters of an "sk-" key: letters, digits, dashes and underscores.
bool isKeyCharacter(unsigned char c) { return isASCIIAlphanumeric(c) || c == '-' || c == '_'; }

// A bearer token runs to the next blank, control character, quote or separator, so that a
// token echoed inside JSON or a header list ends where its value ends.
bool endsBearerToken(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("\"',;").find(static_cast<char>(c)) != std::string_view::npos;
}

bool startsWordAt(std::string_view text, std::size_t at) {
  return at == 0 || !isASCIIAlphanumeric(static_cast<unsigned char>(text[at - 1]));
}

// `word` must be lower-case, since only the text's letters are folded, and `at` must not exceed
// the text's size, or the unsigned subtraction wraps.
bool matchesIgnoringASCIICase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Copies `text`, replacing each stretch `secretAt` finds: given a position, it answers
// where the secret there begins and ends (begin == end: none starts here).
template <class Find>
std::string replacing(std::string_view text, Find secretAt) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto [begin, end] = secretAt(i);
    // The search may return a stretch of any length; the minimum is applied here. `begin` may lie
    // after `i`, in which case the text between them is copied unchanged.
    if (end > begin && end - begin >= kShortestSecret) {
      out.append(text.substr(i, begin - i));
      out += kRedacted;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool isLineSeparator(UChar32 c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// A provider's message as one line: split at every line separator, each line trimmed of
// blanks, empty lines dropped, the rest joined by one blank and cut to 300 characters.
std::string flattened(std::string_view message) {
  // CR LF needs no case of its own: the empty line between the two is dropped.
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
    // U8_NEXT gives a negative value for ill-formed bytes; they never split a line and stay in the
    // text.
    if (c >= 0 && isLineSeparator(c)) {
      take(message.substr(static_cast<std::size_t>(lineStart), static_cast<std::size_t>(at - lineStart)));
      lineStart = i;
    }
  }
  take(message.substr(static_cast<std::size_t>(lineStart)));

  if (Unicode::characterCount(joined) <= kLongestMessage) return joined;
  const std::vector<std::string_view> characters = Unicode::characters(joined);
  const std::string_view& last = characters[kLongestMessage - 1];
  // The cut is measured in bytes up to the end of the 300th character, so no character is split.
  // The ellipsis comes on top: a cut line has 300 characters plus the mark.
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
  // Each case has its own lambda and there is no catch-all, so a case added to the variant does
  // not compile until it gets a text here.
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

ProviderError::Case redactedCase(ProviderError::Case error, std::string_view key) {
  std::visit(
      [key](auto& e) {
        // Cases without a message pass through unchanged; a new case is redacted only if its text
        // field is called `message`.
        if constexpr (requires { e.message; }) e.message = ProviderError::redactingSecrets(e.message, key);
      },
      error);
  return error;
}

}  // namespace

std::string ProviderError::redactingSecrets(std::string_view text, std::string_view key) {
  // Trimmed so that a key stored with stray blanks around it still matches its echo.
  const std::string_view secret = detail::trimmed(key, detail::TrimSet::blanks);
  std::string out(text);
  if (secret.size() >= kShortestSecret) {
    out = replacing(out, [&out, secret](std::size_t at) {
      return out.compare(at, secret.size(), secret) == 0 ? std::pair{at, at + secret.size()} : std::pair{at, at};
    });
  }
  // A key already replaced after "Bearer" is matched again, as "[redacted]" has 10 bytes, and is
  // replaced by the same word.
  out = replacing(out, [&out](std::size_t at) {
    constexpr std::string_view kBearer = "bearer";
    if (!startsWordAt(out, at) || !matchesIgnoringASCIICase(out, at, kBearer)) return std::pair{at, at};
    std::size_t begin = at + kBearer.size();
    if (begin >= out.size() || (out[begin] != ' ' && out[begin] != '\t')) return std::pair{at, at};
    while (begin < out.size() && (out[begin] == ' ' || out[begin] == '\t')) ++begin;
    std::size_t end = begin;
    while (end < out.size() && !endsBearerToken(static_cast<unsigned char>(out[end]))) ++end;
    // The word stays, so the text still says what was refused.
    return end - begin >= kShortestSecret ? std::pair{begin, end} : std::pair{at, at};
  });
  out = replacing(out, [&out](std::size_t at) {
    // The preceding character must not belong to a key, so "task-management" is not taken for one
    // at its "sk-".
    if (out.compare(at, 3, "sk-") != 0 || (at > 0 && isKeyCharacter(static_cast<unsigned char>(out[at - 1])))) {
      return std::pair{at, at};
    }
    std::size_t end = at + 3;
    while (end < out.size() && isKeyCharacter(static_cast<unsigned char>(out[end]))) ++end;
    // The prefix counts towards the minimum of 8: "sk-abcde" is replaced, "sk-abcd" stays.
    return std::pair{at, end};
  });
  return out;
}

ProviderError::ProviderError(Case error, std::string_view key)
    : ProviderError(Redacted{redactedCase(std::move(error), key)}) {}

// The base is initialised before the member, so describe reads the case before it is moved into
// error_.
ProviderError::ProviderError(Redacted redacted)
    : std::runtime_error(describe(redacted.error)), error_(std::move(redacted.error)) {}

std::string ProviderError::errorDescription() const { return describe(error_); }

}  // namespace vorn
