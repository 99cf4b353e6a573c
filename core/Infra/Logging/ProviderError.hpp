#pragma once
// The error of all model-service work and the protocol kind of a provider profile. The
// log writes any ProviderError by its type name alone ("ProviderError"), never its case
// or payload.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

// The protocol a provider profile speaks; its raw text "openai-chat" is also its log tag.
enum class ProviderProtocolKind : unsigned char { openAIChat };

template <>
struct RawValues<ProviderProtocolKind> {
  static constexpr std::array<std::string_view, 1> texts{"openai-chat"};
};

inline std::string_view logTagValue(ProviderProtocolKind kind) { return rawValue(kind); }

class ProviderError : public std::runtime_error {
 public:
  struct unauthorized {
    std::string message;
    friend bool operator==(const unauthorized&, const unauthorized&) = default;
  };
  struct rateLimited {
    std::string message;
    friend bool operator==(const rateLimited&, const rateLimited&) = default;
  };
  struct serverError {
    std::int64_t status = 0;
    std::string message;
    friend bool operator==(const serverError&, const serverError&) = default;
  };
  struct badRequest {
    std::string message;
    friend bool operator==(const badRequest&, const badRequest&) = default;
  };
  struct network {
    std::string message;
    friend bool operator==(const network&, const network&) = default;
  };
  struct malformedResponse {
    std::string message;
    friend bool operator==(const malformedResponse&, const malformedResponse&) = default;
  };
  struct truncated {
    friend bool operator==(const truncated&, const truncated&) = default;
  };
  struct emptyTranscript {
    friend bool operator==(const emptyTranscript&, const emptyTranscript&) = default;
  };
  using Case = std::variant<unauthorized, rateLimited, serverError, badRequest, network, malformedResponse,
                            truncated, emptyTranscript>;

  // what() is the user-facing text in the locale in force when the error is made. The
  // message the case carries is kept with its secrets redacted (see redactingSecrets), so
  // neither the error nor any text made from it holds `key`, the request's own API key.
  explicit ProviderError(Case error, std::string_view key = {});

  const Case& error() const { return error_; }

  // The text the user reads, in the current locale. The provider's message is shown
  // flattened to one line of at most 300 characters after the case's own text, except
  // for `badRequest` (the message alone, as it is) and `network` (kept as it is).
  std::string errorDescription() const;

  friend bool operator==(const ProviderError& a, const ProviderError& b) { return a.error_ == b.error_; }

  // `text` with every secret replaced by "[redacted]": `key` wherever it appears, the
  // token after "Bearer" and every "sk-" token. What is shorter than 8 characters is not
  // taken for a secret (a key "k" would otherwise take every k out of the text).
  static std::string redactingSecrets(std::string_view text, std::string_view key);

 private:
  struct Redacted {
    Case error;
  };
  explicit ProviderError(Redacted redacted);

  Case error_;
};

}  // namespace vorn
