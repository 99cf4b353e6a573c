#pragma once
// An engine whose client talks to a loopback model service, and readers of what it sent.

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Infra/JSON/JsonReader.hpp"
#include "summary/SummaryFixtures.hpp"
#include "support/LoopbackHTTPServer.hpp"

namespace vorn::testing {

// A text member of a request's JSON body ("instructions", "input"), "" when missing.
inline std::string member(const ReceivedRequest& request, std::string_view key) {
  const JsonDocument body = JsonDocument::parse(request.body);
  const auto value = body.root().object().member(key);
  return value ? value->string() : std::string();
}

// A test with its own loopback service; the client makes one attempt per call.
class ModelServiceTest : public ::testing::Test {
 protected:
  SummaryEngine engine(SummaryEngine::Options options = storeOptions()) {
    auto client = std::make_shared<OpenAIChatClient>(server_.url("/v1"), "k", "m",
                                                     OpenAIChatClient::defaultConfiguration(),
                                                     OpenAIChatClient::RetryPolicy::none());
    return SummaryEngine(std::move(client), std::move(options));
  }

  LoopbackHTTPServer server_;
};

}  // namespace vorn::testing
