/*
 * Sends prompts and model-list requests to a provider over HTTP and turns the outcome into text or
 * a ProviderError. Requests for text go through post, which adds address, key and JSON body; model
 * listing builds its own request, and both end in perform. Recovery has two layers: perform
 * repeats an unchanged request after a rate limit or server error, while complete and
 * testConnection send a changed one after a rejection that names a parameter. The methods are
 * const, and no retry state is kept between calls.
 */
#include "Net/OpenAIChatClient.hpp"

#include <algorithm>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Sleep.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Net/ResponsesWire.hpp"
#include "Platform/URLParser.hpp"

namespace vorn {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kRequestTimeout = 60s;
constexpr std::size_t kRawMessageBytes = 300;
// The largest reply kept. A real reply (a summary, a board, the model list) is at most a
// few MiB; without a ceiling a hostile or broken endpoint could fill memory.
constexpr std::uint64_t kMaxReplyBytes = 64u << 20;
// Both the reduced limit and the threshold for using it: a request for 8192 tokens or fewer is not
// sent again with a smaller limit.
constexpr std::int64_t kFallbackOutputTokens = 8192;

template <class T>
bool holds(const ProviderError& error) {
  return std::holds_alternative<T>(error.error());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The provider's message of a failed reply: the error body's message, else its first 300
// bytes when they are UTF-8 text, else nothing. The cut falls before a character it would
// split, so a page in a script of multi-byte characters keeps its words.
std::string providerMessage(const std::string& body) {
  try {
    return decodeJSON<ResponsesWire::ErrorEnvelope>(body).message;
  } catch (const JSONDecodingError&) {
  }
  // Reached when the body is not the expected error JSON, for example an HTML page from a proxy.
  std::size_t cut = std::min(body.size(), kRawMessageBytes);
  // A UTF-8 character is at most four bytes: at most three continuation bytes to step over.
  for (int step = 0; step < 3 && cut < body.size() && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80;
       ++step) {
    // Steps back while the first byte left out is a continuation byte. With 299 ASCII bytes and
    // then a three-byte character, byte 300 is a continuation, so the cut moves to 299, where the
    // lead byte stops the loop and the character is dropped whole.
    --cut;
  }
  const std::string_view head = std::string_view(body).substr(0, cut);
  // One invalid byte within the cut discards the whole excerpt, so binary data does not end up in
  // an error message.
  return Unicode::isValidUTF8(head) ? std::string(head) : std::string();
}

// A key pasted with a line break would put it into the header block: a header injection.
bool holdsControlCharacter(std::string_view text) {
  // The bytes are read as unsigned: where char is signed, bytes from 0x80 up would be negative and
  // non-ASCII text would count as control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

// Two delays allow at most three attempts, with pauses of 500 ms and 2 s, and the last may start
// only within 10 s of the beginning.
OpenAIChatClient::RetryPolicy OpenAIChatClient::RetryPolicy::default_() { return RetryPolicy{{500ms, 2s}, 10s}; }

// With no delays perform makes a single attempt, and its error is passed on without a retry note.
OpenAIChatClient::RetryPolicy OpenAIChatClient::RetryPolicy::none() { return RetryPolicy{{}, 0s}; }

OpenAIChatClient::OpenAIChatClient(std::string baseURL, std::string apiKey, std::string model,
                                   const HTTPSessionConfiguration& configuration, RetryPolicy retryPolicy)
    : session_(HTTPSession::make(configuration)),
      baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      retryPolicy_(std::move(retryPolicy)),
      model_(std::move(model)) {
  // The paths appended later begin with a slash, so a base ending in "v1/" becomes "v1/responses"
  // and not "v1//responses". Only one trailing slash is removed.
  if (baseURL_.ends_with('/')) baseURL_.pop_back();
}

HTTPSessionConfiguration OpenAIChatClient::defaultConfiguration() {
  return HTTPSessionConfiguration::ephemeralConfiguration(300s, 600s);
}

// Makes one full request and, if the provider rejects a parameter it names, one more with that
// parameter changed. An error from the second request leaves the method directly, since a handler
// does not catch what is thrown inside it; the two corrections are therefore never combined in one
// call.
std::string OpenAIChatClient::complete(const std::optional<std::string>& instructions, const std::string& input,
                                       bool jsonMode, double temperature, std::int64_t maxOutputTokens,
                                       std::optional<ReasoningEffort> effort) const {
  try {
    return completeOnce(instructions, input, jsonMode, temperature, maxOutputTokens, effort);
  } catch (const ProviderError& error) {
    const auto* rejected = std::get_if<ProviderError::badRequest>(&error.error());
    if (!rejected) throw;
    // Lowercased so that the searches below also find "Reasoning" or "MAX_OUTPUT_TOKENS".
    const std::string message = Unicode::lowercased(rejected->message);
    // Applies only if an effort was sent; without one the second request would be identical to the
    // first.
    if (effort && contains(message, "reasoning")) {
      return completeOnce(instructions, input, jsonMode, temperature, maxOutputTokens, std::nullopt);
    }
    // A limit of 20000 is retried with 8192, while a limit of 4000 falls through to the rethrow,
    // as the fallback would raise it.
    if (maxOutputTokens > kFallbackOutputTokens && contains(message, "max_output_tokens")) {
      return completeOnce(instructions, input, jsonMode, temperature, kFallbackOutputTokens, effort);
    }
    throw;
  }
}

std::string OpenAIChatClient::completeOnce(const std::optional<std::string>& instructions, const std::string& input,
                                           bool jsonMode, double temperature, std::int64_t maxOutputTokens,
                                           std::optional<ReasoningEffort> effort) const {
  ResponsesWire::RequestBody request{.model = model_,
                                     .instructions = instructions,
                                     .input = input,
                                     .jsonMode = jsonMode,
                                     .effort = std::nullopt,
                                     .temperature = temperature,
                                     .maxOutputTokens = maxOutputTokens};
  if (effort) request.effort = std::string(rawValue(*effort));
  const std::string body = post("/responses", request);

  ResponsesWire::ReplyBody reply;
  try {
    reply = decodeJSON<ResponsesWire::ReplyBody>(body);
  } catch (const JSONDecodingError&) {
    throw ProviderError(ProviderError::malformedResponse{"/responses 响应解码失败"});
  }

  // Checked before the text is collected, because an incomplete reply may already hold part of the
  // answer, which would otherwise be returned as if it were whole.
  if (reply.status == "incomplete") {
    std::string reason;
    if (reply.incompleteDetails && reply.incompleteDetails->reason) reason = *reply.incompleteDetails->reason;
    // A reason such as "content_filter" means the provider stopped the output, which is reported
    // with that reason. Other reasons, and a missing one, count as truncation.
    if (contains(reason, "filter") || contains(reason, "refusal")) {
      throw ProviderError(ProviderError::malformedResponse{"Provider 中断了输出(" + reason + ")"});
    }
    throw ProviderError(ProviderError::truncated{});
  }

  std::string text;
  if (reply.output) {
    for (const auto& item : *reply.output) {
      // Skips items of other types, such as reasoning, and messages without content. The remaining
      // parts are joined in reply order with no separator.
      if (item.type != "message" || !item.content) continue;
      for (const auto& part : *item.content) {
        if (part.text) text += *part.text;
      }
    }
  }
  // A completed reply with no text is an error, so a caller never receives an empty string.
  if (text.empty()) throw ProviderError(ProviderError::malformedResponse{"响应里没有文本输出(output 仅含思考过程)"});
  return text;
}

std::vector<std::string> OpenAIChatClient::listModels() const {
  HTTPRequest request;
  request.method = "GET";
  request.url = endpoint("/models");
  request.headers = {{"Authorization", authorization()}};
  request.timeout = kRequestTimeout;
  request.maxBodyBytes = kMaxReplyBytes;
  // Goes through perform, so listing gets the same retries and error mapping as a prompt.
  const std::string body = perform(request);
  try {
    return decodeJSON<ResponsesWire::ModelList>(body).ids;
  } catch (const JSONDecodingError&) {
    throw ProviderError(ProviderError::malformedResponse{"/models 响应解码失败"});
  }
}

// Sends a tiny prompt and returns normally if the provider accepts it. The reply body is ignored,
// so an answer cut off at 16 tokens still counts as success; a failure arrives as the exception.
void OpenAIChatClient::testConnection() const {
  ResponsesWire::RequestBody request{.model = model_,
                                     .instructions = std::nullopt,
                                     .input = "ping",
                                     .jsonMode = false,
                                     .effort = std::string(rawValue(ReasoningEffort::disabled)),
                                     .temperature = std::nullopt,
                                     .maxOutputTokens = 16};
  try {
    post("/responses", request);
  } catch (const ProviderError& error) {
    const auto* rejected = std::get_if<ProviderError::badRequest>(&error.error());
    // Only a rejection that mentions reasoning is worth a second try; a refused key or a network
    // failure goes straight to the caller.
    if (!rejected || !contains(Unicode::lowercased(rejected->message), "reasoning")) throw;
    // Leaves the rest of the request as it was, so the second post differs only in the missing
    // effort.
    request.effort.reset();
    post("/responses", request);
  }
}

std::string OpenAIChatClient::post(std::string_view path, const ResponsesWire::RequestBody& body) const {
  HTTPRequest request;
  request.method = "POST";
  // The address and the key are checked while the request is built, before perform: a bad one
  // fails at once, with nothing sent and no retry.
  request.url = endpoint(path);
  request.headers = {{"Authorization", authorization()}, {"Content-Type", "application/json"}};
  request.body = encodeJSON(body);
  request.timeout = kRequestTimeout;
  request.maxBodyBytes = kMaxReplyBytes;
  return perform(request);
}

std::string OpenAIChatClient::endpoint(std::string_view path) const {
  std::string text = baseURL_ + std::string(path);
  const auto url = ParsedURL::parse(text);
  // The prefix test admits both http and https, and turns away text that does not parse as a URL.
  if (!url || !url->scheme().starts_with("http")) {
    throw ProviderError(ProviderError::badRequest{VornCoreL10n::string("Invalid base URL: %@", {baseURL_})}, apiKey_);
  }
  return text;
}

std::string OpenAIChatClient::authorization() const {
  if (holdsControlCharacter(apiKey_)) {
    throw ProviderError(ProviderError::badRequest{VornCoreL10n::string(
        "The API key contains a line break or another control character — enter it again in Settings")});
  }
  return "Bearer " + apiKey_;
}

std::string OpenAIChatClient::perform(const HTTPRequest& request) const {
  const ContinuousClock& clock = ContinuousClock::current();
  // Fixed before the first attempt, so time spent waiting for replies uses up the budget as well
  // as the pauses.
  const ClockInstant deadline = clock.now() + retryPolicy_.budget;
  std::size_t retries = 0;
  for (;;) {
    try {
      return performOnce(request);
    } catch (const ProviderError& error) {
      // Only rate limits and server errors may pass by themselves; other errors leave unchanged
      // after the first occurrence.
      if (!holds<ProviderError::rateLimited>(error) && !holds<ProviderError::serverError>(error)) throw;
      // The count is tested first, which keeps the index inside the list of delays. The deadline
      // limits when a retry may start, not how long it runs: under the default policy a first
      // failure after 9.6 s is final, since 9.6 + 0.5 exceeds 10.
      if (retries < retryPolicy_.delays.size() && clock.now() + retryPolicy_.delays[retries] < deadline) {
        try {
          sleepFor(retryPolicy_.delays[retries]);
        } catch (const CancellationError&) {
          // The next attempt follows at once; a cancelled task sends nothing more.
        }
        ++retries;
        continue;
      }
      throw annotated(error, static_cast<int>(retries + 1));
    }
  }
}

std::string OpenAIChatClient::performOnce(const HTTPRequest& request) const {
  HTTPResponse response;
  try {
    // The token is fetched for each attempt and belongs to the calling task, so cancelling that
    // task reaches the transfer in progress.
    response = session_->send(request, Cancellation::currentToken());
  } catch (const HTTPTransportError& failure) {
    if (failure.kind() == HTTPTransportError::Kind::tooLarge) {
      // Kept apart from network failures because the reply did arrive but exceeded maxBodyBytes.
      // The text repeats the value of kMaxReplyBytes (64 << 20 is 67108864 bytes) and has to
      // change with it.
      throw ProviderError(ProviderError::malformedResponse{"响应超过 64 MiB 上限"});
    }
    throw ProviderError(ProviderError::network{failure.what()}, apiKey_);
  }
  if (!response.status()) throw ProviderError(ProviderError::malformedResponse{"非 HTTP 响应"});
  const int status = *response.status();
  // The body is a member of a local, so it needs an explicit move to avoid copying a reply that
  // may be many MiB.
  if (status >= 200 && status <= 299) return std::move(response.body);

  // A provider may echo the key it refused; the error keeps none of it.
  std::string message = providerMessage(response.body);
  // The order matters: the specific codes are picked out first, and what remains, such as 400 or
  // 404, becomes badRequest, the kind complete and testConnection examine for a rejected
  // parameter.
  if (status == 401 || status == 403) throw ProviderError(ProviderError::unauthorized{std::move(message)}, apiKey_);
  if (status == 429) throw ProviderError(ProviderError::rateLimited{std::move(message)}, apiKey_);
  if (status >= 500) throw ProviderError(ProviderError::serverError{status, std::move(message)}, apiKey_);
  throw ProviderError(ProviderError::badRequest{std::move(message)}, apiKey_);
}

// Adds the attempt count to the message of a final error, keeping its kind and status so that
// callers can still tell a rate limit from a server error. After a single attempt the error is
// returned as it is.
ProviderError OpenAIChatClient::annotated(const ProviderError& error, int attempts) {
  if (attempts <= 1) return error;
  const std::string suffix = " [" + VornCoreL10n::string("auto-retried %lld times", {attempts}) + "]";
  if (const auto* limited = std::get_if<ProviderError::rateLimited>(&error.error())) {
    return ProviderError(ProviderError::rateLimited{limited->message + suffix});
  }
  if (const auto* failed = std::get_if<ProviderError::serverError>(&error.error())) {
    return ProviderError(ProviderError::serverError{failed->status, failed->message + suffix});
  }
  return error;
}

}  // namespace vorn
