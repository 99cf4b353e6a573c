#pragma once
// The client of an OpenAI-style "Responses" model service: the only code that talks to
// the model service. Built from one provider profile's base URL and model, its API key
// and a session configuration; it keeps nothing between calls (a changed key, base URL
// or model means a new client).
//
// Every call blocks the calling thread (run it from a task) and may run on any number of
// threads at once on one client. Every failure of an exchange or of a reply is thrown as
// a ProviderError that keeps the provider's own message; a temperature JSON cannot carry
// (NaN, infinity) throws the JSON writer's JSONEncodingError. Rate-limit and server
// errors are retried as the RetryPolicy says, waiting on the continuous clock in force.
// Cancelling the calling task ends the exchange in flight as a `network` error, and a
// cancelled task sends nothing more. The client writes no log events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/RawValueEnum.hpp"
#include "Infra/Logging/ProviderError.hpp"
#include "Platform/HTTPSession.hpp"

namespace vorn {

namespace ResponsesWire {
struct RequestBody;
}

class OpenAIChatClient {
 public:
  struct RetryPolicy {
    // Entry n is the pause before retry n + 1; its length is the most retries made.
    std::vector<std::chrono::nanoseconds> delays;
    // A retry begins only if its pause ends strictly before the first attempt's start
    // plus the budget.
    std::chrono::nanoseconds budget{0};

    // Pauses of 0.5 s and 2 s within 10 s: at most three attempts.
    static RetryPolicy default_();
    // Exactly one attempt.
    static RetryPolicy none();
  };

  // Raw values "none", "minimal", "low", "medium", "high".
  enum class ReasoningEffort { disabled, minimal, low, medium, high };

  // Never fails: a bad base URL or key is reported by the first call, before any exchange.
  // One trailing "/" of `baseURL` is dropped.
  OpenAIChatClient(std::string baseURL, std::string apiKey, std::string model,
                   const HTTPSessionConfiguration& configuration, RetryPolicy retryPolicy);

  // Ephemeral; request time-out 300 s, resource time-out 600 s.
  static HTTPSessionConfiguration defaultConfiguration();

  const std::string& model() const { return model_; }

  // One generation: the model's text, exactly as it came (not trimmed, never empty). An
  // absent effort sends no reasoning setting. A 400 that names "reasoning" (with an
  // effort) or "max_output_tokens" (asking for more than 8192) is tried once more without
  // the effort, or with 8192.
  std::string complete(const std::optional<std::string>& instructions, const std::string& input, bool jsonMode,
                       double temperature, std::int64_t maxOutputTokens,
                       std::optional<ReasoningEffort> effort) const;
  // The ids of the endpoint's models, in the reply's order, duplicates included.
  std::vector<std::string> listModels() const;
  // The smallest generation request; returns when the service accepts it.
  void testConnection() const;

 private:
  std::string completeOnce(const std::optional<std::string>& instructions, const std::string& input, bool jsonMode,
                           double temperature, std::int64_t maxOutputTokens,
                           std::optional<ReasoningEffort> effort) const;
  std::string post(std::string_view path, const ResponsesWire::RequestBody& body) const;
  std::string endpoint(std::string_view path) const;
  std::string authorization() const;
  std::string perform(const HTTPRequest& request) const;
  std::string performOnce(const HTTPRequest& request) const;
  static ProviderError annotated(const ProviderError& error, int attempts);

  std::shared_ptr<HTTPSession> session_;
  std::string baseURL_;
  std::string apiKey_;
  RetryPolicy retryPolicy_;
  std::string model_;
};

template <>
struct RawValues<OpenAIChatClient::ReasoningEffort> {
  static constexpr std::array<std::string_view, 5> texts{"none", "minimal", "low", "medium", "high"};
};

}  // namespace vorn
