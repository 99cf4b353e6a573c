/*
 * Drives the chat client against a scripted HTTP server on the loopback interface and checks both
 * sides of the exchange: the exact requests sent, and the text or ProviderError that comes back. A
 * test scripts replies first, either queued in the order the requests will arrive or made by a
 * handler, then makes its calls, then reads the requests the server recorded. Failures are turned
 * into values so that they can be compared with an expected error. Retry tests also replace the
 * clock and run the call in a Task, so that the test itself decides when a pause ends.
 */
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Infra/Concurrency/Task.hpp"
#include "Infra/JSON/JsonWriter.hpp"
#include "Net/OpenAIChatClient.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "Platform/Locale.hpp"
#include "support/LoopbackHTTPServer.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHTTPServer;
using testing::ScriptedReply;
using E = ProviderError;
using Effort = OpenAIChatClient::ReasoningEffort;

// The text of a generation reply with one message item.
std::string generation(const std::string& text) {
  // The writer supplies the quotes and escapes, so a text holding a line break still gives valid
  // JSON. That is why the literal below stops right after "text": with no opening quote.
  JsonWriter out;
  out.writeString(text);
  return R"({"id":"r","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":)" +
         out.bytes() + "}]}]}";
}

// Turns a thrown ProviderError into a value. A call that returns normally gives nullopt, so
// comparing with an expected error also fails when nothing was thrown. An exception of another
// type passes through and fails the test.
std::optional<ProviderError> providerErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ProviderError& error) {
    return error;
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture object for each test, so request counts start at zero and no
// queued reply leaks from one test into the next.
class ChatClient : public ::testing::Test {
 protected:
  // The defaults give a client that makes no retries and talks to this fixture's server with key
  // "k" and model "m", which is where those values in the expected requests come from. Tests
  // override just the argument they are about.
  OpenAIChatClient client(OpenAIChatClient::RetryPolicy policy = OpenAIChatClient::RetryPolicy::none(),
                          std::string key = "k", std::optional<std::string> base = std::nullopt,
                          std::optional<std::chrono::milliseconds> idleLimit = std::nullopt) {
    HTTPSessionConfiguration configuration = OpenAIChatClient::defaultConfiguration();
    configuration.testingIdleTimeout = idleLimit;
    // value_or evaluates its argument even when a base is given, so server_.url() is called here
    // on every path, including after the server was stopped.
    return OpenAIChatClient(base.value_or(server_.url("/v1/")), std::move(key), "m", configuration, std::move(policy));
  }

  // Fixes the prompt to "hi" and the temperature to 0.2, with no instructions and no JSON format.
  // The expected bodies in the tests that use this helper depend on these values.
  std::string complete(const OpenAIChatClient& c, std::int64_t maxTokens = 100,
                       std::optional<Effort> effort = std::nullopt) {
    return c.complete(std::nullopt, "hi", false, 0.2, maxTokens, effort);
  }

  // Declared before locale_, which is built from it. Members are destroyed in reverse order, so
  // the override ends while the fake still exists. The expected English messages rely on this
  // locale.
  FakeLocale english_{"en_US"};
  ScopedLocale locale_{english_};
  LoopbackHTTPServer server_;
};

// The reply is an HTML page with status 200. Since testConnection() must not throw, this shows
// that a good status is enough and the body need not be JSON.
TEST_F(ChatClient, ConnectionTestPostsTheSmallestRequest) {
  server_.enqueue(ScriptedReply::text(200, "<html>anything goes</html>", "text/html"));
  client().testConnection();

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[0].body, R"({"model":"m","input":"ping","reasoning":{"effort":"none"},"max_output_tokens":16})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Expect would make the client wait for an interim answer before sending its body, and Cookie
  // would mean that it carries state between exchanges. Neither may appear.
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
}

// The first message spells "Reasoning" with a capital, so the match must ignore case. The third
// reply is a trap: a client that adjusted again would receive the 200, no error would be thrown,
// and the test would fail.
TEST_F(ChatClient, ConnectionTestDropsReasoningOnceWhenTheServiceRejectsIt) {
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"Unsupported parameter: 'Reasoning.effort'"}})"));
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"reasoning still unsupported"}})"));
  server_.enqueue(ScriptedReply::json(200, "{}"));

  auto error = providerErrorOf([&] { client().testConnection(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ProviderError(E::badRequest{"reasoning still unsupported"})) << "the second outcome is final";
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"model":"m","input":"ping","max_output_tokens":16})");
}

// Bodies are compared as whole strings, so key order and number format count too: 1.0 is written
// as 1 and 0.0 as 0. An absent argument leaves its key out, whereas Effort::disabled is sent
// explicitly as "none".
TEST_F(ChatClient, GenerationRequestsCarryOnlyWhatIsAsked) {
  server_.respond([](const auto&) { return ScriptedReply::json(200, generation("ok")); });
  auto c = client();
  EXPECT_EQ(c.complete(std::nullopt, "hi", false, 0.2, 100, std::nullopt), "ok");
  EXPECT_EQ(c.complete("sys", "hi", true, 1.0, 100, Effort::low), "ok");
  EXPECT_EQ(c.complete(std::nullopt, "hi", false, 0.0, 7, Effort::disabled), "ok");

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"model":"m","input":"hi","temperature":0.2,"max_output_tokens":100})");
  EXPECT_EQ(requests[1].body,
            R"({"model":"m","instructions":"sys","input":"hi","text":{"format":{"type":"json_object"}},)"
            R"("reasoning":{"effort":"low"},"temperature":1,"max_output_tokens":100})");
  EXPECT_EQ(requests[2].body,
            R"({"model":"m","input":"hi","reasoning":{"effort":"none"},"temperature":0,"max_output_tokens":7})");
  for (const auto& request : requests) EXPECT_EQ(request.path, "/v1/responses");
}

TEST_F(ChatClient, BaseURLForms) {
  server_.respond([](const auto&) { return ScriptedReply::json(200, generation("ok")); });
  const std::string root = server_.url();
  for (const std::string& base : {root + "/v1", root + "/v1/"}) {
    EXPECT_EQ(complete(client(OpenAIChatClient::RetryPolicy::none(), "k", base)), "ok") << base;
  }
  // "/v1//" loses one slash and becomes "/v1/", and adding "/responses" then gives
  // "/v1//responses".
  complete(client(OpenAIChatClient::RetryPolicy::none(), "k", root + "/v1//"));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/v1/responses");
  EXPECT_EQ(requests[1].path, "/v1/responses");
  EXPECT_EQ(requests[2].path, "/v1//responses") << "only one trailing slash is dropped";

  // Leaves just host and port, from which the rows below build a URL with another scheme and one
  // with no scheme at all.
  const std::string hostPort = root.substr(std::string("http://").size());
  // "shown" is the base as the error message quotes it: one trailing slash is gone, and everything
  // else is kept, even a line break or control character.
  const struct {
    std::string base;
    std::string shown;
  } invalid[] = {
      {"ftp://" + hostPort + "/v1/", "ftp://" + hostPort + "/v1"},
      {hostPort + "/v1/", hostPort + "/v1"},
      {"", ""},
      {"http://127.0.0.1 /v1", "http://127.0.0.1 /v1"},
      {root + "/v1\r\nX-Injected: 1", root + "/v1\r\nX-Injected: 1"},
      {root + "/v\x01", root + "/v\x01"},
  };
  for (const auto& row : invalid) {
    // Building the client stands outside providerErrorOf, so a bad base must be accepted here and
    // reported by each later call. A throwing constructor would end the test.
    auto c = client(OpenAIChatClient::RetryPolicy::none(), "k", row.base);
    const ProviderError expected(E::badRequest{"Invalid base URL: " + row.shown});
    EXPECT_EQ(providerErrorOf([&] { complete(c); }), expected) << row.base;
    EXPECT_EQ(providerErrorOf([&] { c.listModels(); }), expected) << row.base;
    EXPECT_EQ(providerErrorOf([&] { c.testConnection(); }), expected) << row.base;
  }
  EXPECT_EQ(server_.requestCount(), 3u) << "an invalid base URL sends nothing";
}

TEST_F(ChatClient, KeyWithAControlCharacterIsRefusedBeforeAnyExchange) {
  server_.respond([](const auto&) { return ScriptedReply::json(200, generation("ok")); });
  const ProviderError expected(E::badRequest{
      "The API key contains a line break or another control character — enter it again in Settings"});
  // The last key is built with an explicit length because a plain literal would end at its NUL
  // byte. The list covers a CR LF pair, a lone line feed, a tab, DEL and NUL.
  for (const std::string& key : std::vector<std::string>{"sk-1\r\nX-Injected: 1", "sk-1\n", "sk\t1", "sk\x7f", std::string("sk\0", 3)}) {
    auto c = client(OpenAIChatClient::RetryPolicy::none(), key);
    EXPECT_EQ(providerErrorOf([&] { complete(c); }), expected);
    EXPECT_EQ(providerErrorOf([&] { c.listModels(); }), expected);
    EXPECT_EQ(providerErrorOf([&] { c.testConnection(); }), expected);
  }
  // Five keys with three calls each make fifteen refusals, none of which reached the server.
  EXPECT_EQ(server_.requestCount(), 0u);

  // Keys are otherwise sent as they are, blanks and all (and an empty one too).
  EXPECT_EQ(complete(client(OpenAIChatClient::RetryPolicy::none(), " sk-é ")), "ok");
  EXPECT_EQ(complete(client(OpenAIChatClient::RetryPolicy::none(), "")), "ok");
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  // One of the two blanks separates the scheme from the key, and the other is the key's own
  // leading blank. For the empty key below, just the presence of the field is checked.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer  sk-é");  // the server trims the field's edge
  EXPECT_TRUE(requests[1].header("Authorization").has_value());
}

// The status picks the kind of error: 401 and 403 are unauthorized, 429 is rateLimited, 500 and
// above is serverError with its status, and the other rows, 304 included, are badRequest. The text
// is error.message when that is a string, otherwise the start of the body.
TEST_F(ChatClient, FailedStatusesBecomeProviderErrors) {
  const std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" +
                           std::string(400, 'x') + "</body></html>";
  // 299 ASCII bytes then a three-byte character: the cut at byte 300 splits it.
  const std::string splitCharacter = std::string(299, 'a') + "\u4e2d" + "tail";
  // 300 bytes hold exactly 100 characters of three bytes, so this cut splits nothing and all 300
  // bytes are kept.
  std::string cjk;
  for (int i = 0; i < 150; ++i) cjk += "\u670d";  // 450 bytes
  // The leading "a" shifts the characters off the multiples of four. 74 whole ones end at 1 + 74 *
  // 4 = 297, so the expected text has 297 bytes.
  std::string emoji = "a";
  for (int i = 0; i < 100; ++i) emoji += "\U0001F600";  // 1 + 400 bytes: byte 300 is inside the 75th
  // Cutting back applies to a character split by the limit. Bytes that are invalid inside the kept
  // part give an empty text instead, not the valid bytes before them.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    ProviderError expected;
  } rows[] = {
      {"401 with an error body", 401, R"({"error":{"message":"bad key","type":"auth"}})", "application/json",
       ProviderError(E::unauthorized{"bad key"})},
      {"403", 403, R"({"error":{"message":"forbidden"}})", "application/json", ProviderError(E::unauthorized{"forbidden"})},
      {"HTML page: its first 300 bytes", 401, html, "text/html", ProviderError(E::unauthorized{html.substr(0, 300)})},
      {"empty error body", 401, "", "application/json", ProviderError(E::unauthorized{""})},
      {"message that is a number: raw bytes", 400, R"({"error":{"message":42}})", "application/json",
       ProviderError(E::badRequest{R"({"error":{"message":42}})"})},
      {"cut splitting a character: the whole characters before it", 400, splitCharacter, "text/plain",
       ProviderError(E::badRequest{std::string(299, 'a')})},
      {"CJK page of three-byte characters: the first hundred", 503, cjk, "text/html",
       ProviderError(E::serverError{503, cjk.substr(0, 300)})},
      {"four-byte characters: cut back to the last whole one", 400, emoji, "text/plain",
       ProviderError(E::badRequest{emoji.substr(0, 297)})},
      {"bytes that are not UTF-8: nothing", 400, std::string(10, 'a') + "\xff\xfe" + std::string(400, 'b'),
       "application/octet-stream", ProviderError(E::badRequest{""})},
      {"404", 404, R"({"error":{"message":"no such model"}})", "application/json",
       ProviderError(E::badRequest{"no such model"})},
      {"304 reaching the client", 304, "", "", ProviderError(E::badRequest{""})},
      {"429", 429, R"({"error":{"message":"slow down"}})", "application/json", ProviderError(E::rateLimited{"slow down"})},
      {"500", 500, "oops", "text/plain", ProviderError(E::serverError{500, "oops"})},
      {"599", 599, "", "", ProviderError(E::serverError{599, ""})},
  };
  for (const auto& row : rows) {
    ScriptedReply reply = ScriptedReply::text(row.status, row.body, row.contentType);
    // One reply is queued and one call made per row, so a failing row can't shift the replies of
    // the rows after it unless the client sends more than one request.
    server_.enqueue(reply);
    EXPECT_EQ(providerErrorOf([&] { complete(client()); }), row.expected) << row.name;
  }
  EXPECT_EQ(server_.requestCount(), std::size(rows)) << "no retries under RetryPolicy.none";
}

TEST_F(ChatClient, GenerationRepliesAreReadStrictly) {
  // Expected when the JSON has the right shape but yields no text. The message below is for a
  // reply that can't be parsed or has a field of the wrong shape.
  const std::string noText = "响应里没有文本输出(output 仅含思考过程)";
  const std::string undecodable = "/responses 响应解码失败";
  // An output item must have a type, and one bad item spoils the whole reply, but a content part
  // needs none and even a "refusal" part adds its text. The "incomplete" status outranks the text:
  // partial output is dropped, and no output still gives truncated. A content_filter or refusal
  // reason gives malformedResponse naming it, while a missing reason or "Filter" counts as
  // truncated.
  const struct {
    const char* name;
    std::string body;
    std::string contentType;
    std::variant<std::string, ProviderError> expected;
  } rows[] = {
      {"empty object reads, but has no text", "{}", "application/json", ProviderError(E::malformedResponse{noText})},
      {"only a reasoning item", R"({"output":[{"type":"reasoning","summary":[]}]})", "application/json",
       ProviderError(E::malformedResponse{noText})},
      {"text null counts as none", R"({"output":[{"type":"message","content":[{"type":"output_text","text":null}]}]})",
       "application/json", ProviderError(E::malformedResponse{noText})},
      {"empty texts", R"({"output":[{"type":"message","content":[{"text":""}]}]})", "application/json",
       ProviderError(E::malformedResponse{noText})},
      {"item without type: unreadable",
       R"({"output":[{"content":[{"text":"x"}]},{"type":"message","content":[{"text":"y"}]}]})", "application/json",
       ProviderError(E::malformedResponse{undecodable})},
      {"status of the wrong type", R"({"status":5})", "application/json", ProviderError(E::malformedResponse{undecodable})},
      {"truncated JSON", R"({"output":[{"type":"mess)", "application/json",
       ProviderError(E::malformedResponse{undecodable})},
      {"HTML page", "<html><body>Service Unavailable</body></html>", "text/html",
       ProviderError(E::malformedResponse{undecodable})},
      {"two message items joined", R"({"output":[{"type":"message","content":[{"text":"a"}]},)"
                                   R"({"type":"reasoning"},{"type":"message","content":[{"type":"refusal","text":"b"}]}]})",
       "application/json", std::string("ab")},
      {"valid JSON under a wrong content type", generation("fine"), "text/plain", std::string("fine")},
      {"blanks are text", generation("  \n "), "application/json", std::string("  \n ")},
      {"null optionals and unknown keys", R"({"status":null,"usage":{"x":1},"output":[{"type":"message","content":[{"text":"z"}]}],"incomplete_details":null})",
       "application/json", std::string("z")},
      {"incomplete for length", R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
                                R"("output":[{"type":"message","content":[{"text":"partial"}]}]})",
       "application/json", ProviderError(E::truncated{})},
      {"incomplete without details", R"({"status":"incomplete"})", "application/json", ProviderError(E::truncated{})},
      {"incomplete by a filter", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})",
       "application/json", ProviderError(E::malformedResponse{"Provider 中断了输出(content_filter)"})},
      {"incomplete by a refusal", R"({"status":"incomplete","incomplete_details":{"reason":"refusal"}})",
       "application/json", ProviderError(E::malformedResponse{"Provider 中断了输出(refusal)"})},
      {"the test is case-sensitive", R"({"status":"incomplete","incomplete_details":{"reason":"Filter"}})",
       "application/json", ProviderError(E::truncated{})},
  };
  for (const auto& row : rows) {
    server_.enqueue(ScriptedReply::text(200, row.body, row.contentType));
    // Holds either outcome. Variants compare equal only when they hold the same alternative, so a
    // returned text can't pass for an expected error.
    std::variant<std::string, ProviderError> got = std::string();
    try {
      got = complete(client());
    } catch (const ProviderError& error) {
      got = error;
    }
    EXPECT_EQ(got, row.expected) << row.name;
  }
}

// These clients use RetryPolicy::none(), so the second request is an adjustment to the rejected
// one and doesn't depend on the retry policy.
TEST_F(ChatClient, RejectedRequestIsAdjustedOnce) {
  // An effort the model rejects: once more without "reasoning"; a second 400 is final.
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"Unsupported parameter: REASONING.effort"}})"));
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"Reasoning is still wrong"}})"));
  EXPECT_EQ(providerErrorOf([&] { complete(client(), 100, Effort::disabled); }),
            ProviderError(E::badRequest{"Reasoning is still wrong"}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, R"({"model":"m","input":"hi","temperature":0.2,"max_output_tokens":100})");

  // Too many output tokens: once more with 8192, the effort kept.
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"max_output_tokens is too large"}})"));
  server_.enqueue(ScriptedReply::json(200, generation("fits")));
  // 16384 lies above the fallback of 8192, so there is something to lower. The loop further down
  // uses 8192 and 100, where the fallback would change nothing or raise the limit.
  EXPECT_EQ(complete(client(), 16384, Effort::high), "fits");
  requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3].body,
            R"({"model":"m","input":"hi","reasoning":{"effort":"high"},"temperature":0.2,"max_output_tokens":8192})");

  // Neither applies: the error stands, no second request.
  for (std::int64_t tokens : {8192, 100}) {
    server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"max_output_tokens is too large"}})"));
    EXPECT_TRUE(providerErrorOf([&] { complete(client(), tokens); }));
  }
  server_.enqueue(ScriptedReply::json(400, R"({"error":{"message":"reasoning unsupported"}})"));
  EXPECT_TRUE(providerErrorOf([&] { complete(client()); })) << "no effort to drop";
  // Two requests for each of the adjusted calls, then one for each of the three errors that stand:
  // 2 + 2 + 2 + 1 = 7.
  EXPECT_EQ(server_.requestCount(), 7u);
}

// The ids come back neither sorted nor made unique: "b" is listed twice because the reply has it
// twice.
TEST_F(ChatClient, ListsModelsInReplyOrder) {
  server_.enqueue(ScriptedReply::json(200, R"({"object":"list","data":[{"id":"b","owned_by":"x"},{"id":"a"},{"id":"b"}]})"));
  EXPECT_EQ(client().listModels(), (std::vector<std::string>{"b", "a", "b"}));
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/v1/models");
  EXPECT_EQ(request.header("Authorization"), "Bearer k");
  EXPECT_EQ(request.header("Content-Type"), std::nullopt);
  EXPECT_EQ(request.body, "");

  const ProviderError undecodable(E::malformedResponse{"/models 响应解码失败"});
  // In the second body a single entry without an id fails the whole list; the valid "a" before it
  // isn't returned.
  for (const char* body : {R"({"models":[]})", R"({"data":[{"id":"a"},{"name":"b"}]})", R"({"data":null})", "[]"}) {
    server_.enqueue(ScriptedReply::json(200, body));
    EXPECT_EQ(providerErrorOf([&] { client().listModels(); }), undecodable) << body;
  }
  // An empty array is a valid answer with no models, unlike the missing or null "data" above.
  server_.enqueue(ScriptedReply::json(200, R"({"data":[]})"));
  EXPECT_TRUE(client().listModels().empty());
}

// Pauses here run on the fake clock, so they take no real time and end when a test advances it or
// cancels the call.
class ChatClientRetries : public ChatClient {
 protected:
  // Must come before scopedClock_, which is built from it and so has to be destroyed first.
  FakeClock clock_;
  ScopedClock scopedClock_{clock_};
};

TEST_F(ChatClientRetries, RateLimitedThreeTimesWaitsHalfASecondThenTwo) {
  server_.respond([](const auto&) {
    ScriptedReply reply = ScriptedReply::json(429, R"({"error":{"message":"Too many requests"}})");
    // The 30 seconds asked for here must not change the pauses: the steps below expect 500 ms and
    // 2000 ms.
    reply.headers.emplace_back("Retry-After", "30");
    return reply;
  });
  auto c = client(OpenAIChatClient::RetryPolicy::default_());
  // The call runs in a Task because it blocks in its pauses, and this test has to move the clock
  // meanwhile. It uses c by reference, so c is declared first and outlives it.
  Task<std::string> call([&] { return complete(c); });

  // Waiting for the sleeper comes before each advance: if time moved before the pause had begun,
  // it would not count towards it, and the call would stay asleep.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(server_.requestCount(), 1u);
  clock_.advance(499ms);
  EXPECT_EQ(clock_.sleeperCount(), 1u) << "still in the first pause";
  clock_.advance(1ms);
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(server_.requestCount(), 2u);
  clock_.advance(1999ms);
  EXPECT_EQ(clock_.sleeperCount(), 1u) << "still in the second pause";
  // 1999 + 1 = 2000 ms ends the second pause. The third attempt gets 429 again and its error is
  // final, with a suffix whose number equals the three requests sent.
  clock_.advance(1ms);

  auto error = providerErrorOf([&] { call.value(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, ProviderError(E::rateLimited{"Too many requests [auto-retried 3 times]"}));
  EXPECT_EQ(error->errorDescription(),
            "Provider rate limited (429) — try again in a moment:Too many requests [auto-retried 3 times]");
  EXPECT_EQ(server_.requestCount(), 3u);
}

// The call runs directly on the test's thread, where a pause would hang because nobody advances
// the clock.
TEST_F(ChatClientRetries, NoPolicyMeansOneAttempt) {
  server_.respond([](const auto&) { return ScriptedReply::json(503, R"({"error":{"message":"busy"}})"); });
  EXPECT_EQ(providerErrorOf([&] { complete(client()); }), ProviderError(E::serverError{503, "busy"}));
  EXPECT_EQ(server_.requestCount(), 1u);
}

TEST_F(ChatClientRetries, ServerErrorThenSuccessReturnsTheText) {
  server_.enqueue(ScriptedReply::json(503, "{}"));
  server_.enqueue(ScriptedReply::json(200, generation("second time lucky")));
  auto c = client(OpenAIChatClient::RetryPolicy::default_());
  Task<std::string> call([&] { return complete(c); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  // Ends the first pause exactly. The second attempt takes the queued 200, and the earlier 503
  // leaves no trace in the result.
  clock_.advance(500ms);
  EXPECT_EQ(call.value(), "second time lucky");
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(ChatClientRetries, ClientErrorsAreNeverRetried) {
  auto c = client(OpenAIChatClient::RetryPolicy::default_());
  for (int status : {400, 401, 403, 404}) {
    server_.enqueue(ScriptedReply::json(status, "{}"));
    EXPECT_TRUE(providerErrorOf([&] { complete(c); })) << status;
  }
  EXPECT_EQ(server_.requestCount(), 4u);
  EXPECT_EQ(clock_.sleeperCount(), 0u);
}

// The pause would end at 9600 + 500 = 10100 ms, past the policy's budget, so the first error is
// returned at once instead of after a wait.
TEST_F(ChatClientRetries, NoRetryWhosePauseWouldEndPastTheBudget) {
  ScriptedReply late = ScriptedReply::json(503, R"({"error":{"message":"late"}})");
  // The gate holds the reply back until open() is called, which lets the clock move while the
  // exchange is still running.
  late.gate = "answer";
  server_.enqueue(late);
  auto c = client(OpenAIChatClient::RetryPolicy::default_());
  Task<std::string> call([&] { return complete(c); });
  ASSERT_TRUE(server_.waitForRequests(1));
  clock_.advance(9600ms);
  server_.open("answer");

  EXPECT_EQ(providerErrorOf([&] { call.value(); }), ProviderError(E::serverError{503, "late"}))
      << "one attempt: no suffix";
  EXPECT_EQ(server_.requestCount(), 1u);
}

// The clock is never advanced, so the cancellation alone ends the pause. The outcome is then a
// network error, not the 429 that led to the pause.
TEST_F(ChatClientRetries, CancelledPauseGoesOnAtOnceAndSendsNothingMore) {
  server_.respond([](const auto&) { return ScriptedReply::json(429, "{}"); });
  auto c = client(OpenAIChatClient::RetryPolicy::default_());
  Task<std::string> call([&] { return complete(c); });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  call.cancel();

  auto error = providerErrorOf([&] { call.value(); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<E::network>(error->error())) << error->errorDescription();
  EXPECT_EQ(server_.requestCount(), 1u);
}

// The high-water mark of this process's resident memory, in bytes.
std::uint64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in units of 1024 bytes. The mark never falls, so a difference between
  // two readings shows only growth beyond the earlier peak.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

TEST_F(ChatClient, RepliesAreKeptUpTo64MiBAndALargerOneFailsWithBoundedMemory) {
  // 64 MiB is 67,108,864 bytes, so this reply is well under the limit and the 100 MB ones below
  // are well over it.
  const std::string text(20'000'000, 'w');
  server_.enqueue(ScriptedReply::json(200, generation(text)));
  EXPECT_EQ(complete(client()), text) << "a 20 MB reply is read whole";

  // 100 MB made on the fly by the server, announced or not: the client stops at 64 MiB.
  const std::uint64_t before = peakResidentBytes();
  // With a Content-Length the size is known before the body arrives; a chunked body has to be
  // counted as it comes in. The limit and its message must be the same for both.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked, no length" : "with its Content-Length");
    // A generated body is used because a 100 MB string built here would itself raise the peak
    // being measured.
    ScriptedReply huge = ScriptedReply::file(testing::ReplyBody::pattern(100'000'000));
    huge.chunked = chunked;
    server_.enqueue(huge);
    EXPECT_EQ(providerErrorOf([&] { complete(client()); }),
              ProviderError(E::malformedResponse{"响应超过 64 MiB 上限"}));
  }
  // The body grows to 64 MiB at most, doubling on its way: never the 100 MB whole.
  EXPECT_LT(peakResidentBytes() - before, std::uint64_t{100'000'000});
}

TEST_F(ChatClient, AnEchoedKeyNeverReachesTheErrorText) {
  // The searches below look for the part after the prefix, so an error that drops or masks just
  // the prefix still fails.
  const std::string key = "sk-live-7f3a9c2e5b1d4f60";
  // The key appears twice, so replacing just its first occurrence isn't enough. The 500 reply
  // below covers the other source of error text, the raw body.
  server_.enqueue(ScriptedReply::json(
      401, R"({"error":{"message":"Incorrect API key provided: Bearer )" + key + R"(. Your key: )" + key + R"("}})"));
  server_.enqueue(ScriptedReply::text(500, "upstream said: Authorization: Bearer " + key, "text/plain"));
  for (const char* step : {"401 with a JSON body", "500 with a text body"}) {
    auto error = providerErrorOf([&] { complete(client(OpenAIChatClient::RetryPolicy::none(), key)); });
    ASSERT_TRUE(error) << step;
    EXPECT_EQ(error->errorDescription().find("7f3a9c2e5b1d4f60"), std::string::npos) << error->errorDescription();
    // The text is reachable through what() as well as errorDescription(), so both have to be free
    // of the key.
    EXPECT_EQ(std::string(error->what()).find("7f3a9c2e5b1d4f60"), std::string::npos) << step;
    EXPECT_NE(error->errorDescription().find("[redacted]"), std::string::npos) << step;
  }
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer " + key) << "the request itself is unchanged";
}

TEST_F(ChatClient, TransportFailuresAreNetworkErrors) {
  ScriptedReply cut = ScriptedReply::json(200, generation(std::string(10000, 'x')));
  // The body is longer than 10,000 bytes, so the connection ends about halfway through and the
  // partial reply must not be taken as complete.
  cut.cutAfter = 5000;
  server_.enqueue(cut);
  auto error = providerErrorOf([&] { complete(client()); });
  ASSERT_TRUE(error);
  ASSERT_TRUE(std::holds_alternative<E::network>(error->error()));
  EXPECT_NE(std::get<E::network>(error->error()).message.find("transfer closed"), std::string::npos)
      << error->errorDescription();

  ScriptedReply stall = ScriptedReply::json(200, generation(std::string(10000, 'x')));
  stall.stallAfter = 100;
  server_.enqueue(stall);
  // The server goes quiet after 100 bytes, and the 300 ms idle limit turns that silence into a
  // timeout without a long wait.
  error = providerErrorOf([&] { complete(client(OpenAIChatClient::RetryPolicy::none(), "k", std::nullopt, 300ms)); });
  ASSERT_TRUE(error);
  ASSERT_TRUE(std::holds_alternative<E::network>(error->error()));
  EXPECT_NE(std::get<E::network>(error->error()).message.find("timed out"), std::string::npos)
      << error->errorDescription();

  // Taken while the server still runs, so the client is given a well-formed address where nothing
  // listens any more. That makes it a failed connection and not an invalid base URL.
  const std::string base = server_.url("/v1");
  server_.stop();
  error = providerErrorOf([&] { complete(client(OpenAIChatClient::RetryPolicy::none(), "k", base)); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<E::network>(error->error())) << error->errorDescription();
}

TEST_F(ChatClient, CancellingTheTaskEndsTheExchange) {
  ScriptedReply stall = ScriptedReply::json(200, generation(std::string(10000, 'x')));
  stall.stallAfter = 100;
  server_.enqueue(stall);
  auto c = client();
  Task<std::string> call([&] { return complete(c); });
  // Makes sure the cancellation hits an exchange in progress. The reply stalls after 100 bytes, so
  // it can't finish first.
  ASSERT_TRUE(server_.waitForRequests(1));
  call.cancel();
  auto error = providerErrorOf([&] { call.value(); });
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<E::network>(error->error()));

  // Work cancelled before it asks sends nothing.
  Task<std::string> late([&] {
    while (!Cancellation::isCancelled()) std::this_thread::yield();
    // Reached only once the loop has seen the cancellation, so complete() starts in an already
    // cancelled task. Without the loop, the request could go out before cancel() is called.
    return complete(c);
  });
  late.cancel();
  EXPECT_TRUE(providerErrorOf([&] { late.value(); }));
  EXPECT_EQ(server_.requestCount(), 1u);
}

// JSON has no form for NaN or infinity, so writing the body fails before anything is sent. The
// error is a JSONEncodingError, which providerErrorOf would not catch.
TEST_F(ChatClient, TemperatureJSONCannotCarryFailsWithTheWritersError) {
  auto c = client();
  EXPECT_THROW(c.complete(std::nullopt, "hi", false, std::nan(""), 10, std::nullopt), JSONEncodingError);
  EXPECT_THROW(c.complete(std::nullopt, "hi", false, INFINITY, 10, std::nullopt), JSONEncodingError);
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(ChatClient, ConcurrentCallsOnOneClient) {
  // Each reply echoes its request's input, so a mixed-up reply shows.
  server_.respond([](const testing::ReceivedRequest& request) {
    // The searched text is nine characters long, so adding 9 lands on the first character of the
    // value. The value then runs to the next quote, which works because the inputs contain no
    // quotes or escapes.
    const std::size_t at = request.body.find("\"input\":\"") + 9;
    ScriptedReply reply = ScriptedReply::json(200, generation(request.body.substr(at, request.body.find('"', at) - at)));
    // Keeps replies pending long enough for calls to overlap, which the check of peakInFlight at
    // the end needs.
    reply.delay = 5ms;
    return reply;
  });
  auto c = client();
  constexpr int kThreads = 8;
  constexpr int kCalls = 6;
  std::vector<std::thread> threads;
  // Each thread changes just its own element and the totals are read after the joins, so no lock
  // is needed.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // stays alive until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string input = "call-" + std::to_string(t) + "-" + std::to_string(i);
        try {
          // An input such as "call-3-2" is unique to its thread and call, so a reply delivered to
          // the wrong caller can't match by chance.
          if (c.complete(std::nullopt, input, false, 0.5, 10, std::nullopt) != input) ++mismatches[t];
        } catch (const ProviderError&) {
          // A failed call counts as a mismatch. Left uncaught, the exception would leave the
          // thread's function and terminate the process.
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(server_.requestCount(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_GT(server_.peakInFlight(), 1u) << "the calls overlapped";
}

// The raw value is what goes into the request, and it differs from the name for disabled, which is
// "none". Reading back accepts raw values, so "disabled" gives nullopt.
TEST(ReasoningEffort, RawValues) {
  EXPECT_EQ(allCases<Effort>(),
            (std::vector<Effort>{Effort::disabled, Effort::minimal, Effort::low, Effort::medium, Effort::high}));
  EXPECT_EQ(rawValue(Effort::disabled), "none");
  EXPECT_EQ(fromRawValue<Effort>("medium"), Effort::medium);
  EXPECT_EQ(fromRawValue<Effort>("disabled"), std::nullopt);
}

}  // namespace
}  // namespace vorn
