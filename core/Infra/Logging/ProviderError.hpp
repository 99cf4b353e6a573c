#pragma once
// The error of all model-service work and the protocol kind of a provider profile. The
// log writes any ProviderError by its type name alone ("ProviderError"), never its case
// or payload.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace vorn {

enum class ProviderProtocolKind : unsigned char { openAIChat };

// "openai-chat"; also the kind's log tag.
constexpr std::string_view rawValue(ProviderProtocolKind) { return "openai-chat"; }
inline std::string_view logTagValue(ProviderProtocolKind kind) { return rawValue(kind); }

class ProviderError : public std::runtime_error {
 public:
  struct unauthorized { std::string message; };
  struct rateLimited { std::string message; };
  struct serverError { std::int64_t status = 0; std::string message; };
  struct badRequest { std::string message; };
  struct network { std::string message; };
  struct malformedResponse { std::string message; };
  struct truncated {};
  struct emptyTranscript {};
  using Case = std::variant<unauthorized, rateLimited, serverError, badRequest, network, malformedResponse,
                            truncated, emptyTranscript>;

  explicit ProviderError(Case error) : std::runtime_error("ProviderError"), error_(std::move(error)) {}

  const Case& error() const { return error_; }

 private:
  Case error_;
};

}  // namespace vorn
