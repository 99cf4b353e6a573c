/*
 * Runs the libcurl-backed HTTP session against scripted servers on the loopback interface, then
 * checks SHA-256 digests, the fake session and URL parsing without a network. A transfer test
 * first scripts replies on the server, then calls send() or stream(), and compares what came back
 * with what the server recorded. Failures are thrown as HTTPTransportError, which transportErrorOf
 * turns into a value so that a test can look at its kind; an HTTP error status such as 503 is an
 * ordinary response instead. Queued replies are used up in order, one per request, redirects
 * included, so they must be enqueued before the request that takes them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Platform/Fake/FakeHTTPSession.hpp"
#include "Platform/HTTPSession.hpp"
#include "Platform/SHA256.hpp"
#include "Platform/URLParser.hpp"
#include "support/LoopbackHTTPServer.hpp"
#include "support/Sanitizers.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHTTPServer;
using testing::ScriptedReply;
using Kind = HTTPTransportError::Kind;

// Gives nullopt when the call returns normally. An exception of another type is not caught here
// and fails the test that made the call.
std::optional<HTTPTransportError> transportErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const HTTPTransportError& error) {
    return error;
  }
  return std::nullopt;
}

// Sets the URL and leaves the other fields at their defaults; tests change the method, headers or
// body on the result.
HTTPRequest get(std::string url) {
  HTTPRequest request;
  request.url = std::move(url);
  return request;
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests do not
// carry over from one test to the next.
class CurlSession : public ::testing::Test {
 protected:
  // The idle limit of exchanges that are not about idleness is far above what a loaded
  // machine's scheduling can add; the tests about idleness pass their own short one.
  std::shared_ptr<HTTPSession> session(std::chrono::milliseconds idle = 10s) {
    HTTPSessionConfiguration configuration;
    configuration.testingIdleTimeout = idle;
    return HTTPSession::makeSystem(configuration);
  }

  // A queued reply is taken before the respond() function is asked, so a test can set a standing
  // answer and still script single requests ahead of it.
  LoopbackHTTPServer server_;
};

TEST_F(CurlSession, SendsTheRequestAndReadsTheWholeReply) {
  // 300000 bytes sent in pieces of 1000 make 300 pieces, so the body is right only if the session
  // joins them all in order.
  ScriptedReply reply = ScriptedReply::text(503, std::string(300000, 'z'), "text/plain");
  reply.headers.emplace_back("X-Reply", "yes");
  reply.pieceBytes = 1000;
  server_.enqueue(reply);

  HTTPRequest request = get(server_.url("/echo?q=1"));
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
  request.body = std::string(100000, 'b');  // large enough that libcurl would wait for "100 Continue"
  const HTTPResponse response = session()->send(request, {});

  EXPECT_EQ(response.status(), 503);
  EXPECT_EQ(response.body, std::string(300000, 'z'));
  // The server sent "X-Reply"; finding it as "x-reply" shows that the lookup ignores case, as HTTP
  // field names require.
  EXPECT_EQ(headerValue(response.head.headers, "x-reply"), "yes");
  const auto received = server_.requests().at(0);
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.path, "/echo");
  EXPECT_EQ(received.query, "q=1");
  EXPECT_EQ(received.body, *request.body);
  EXPECT_EQ(received.header("Authorization"), "Bearer k");
  // With an Expect field libcurl would hold the body back until the server answered 100 or a wait
  // ran out.
  EXPECT_EQ(received.header("Expect"), std::nullopt);
  // No compressed reply is asked for, so the body bytes are those the server holds and need no
  // decoding.
  EXPECT_EQ(received.header("Accept-Encoding"), std::nullopt);
}

// The Authorization field must be dropped when a redirect leaves the host and port it was meant
// for, and kept when it stays there. Both halves are needed: dropping it everywhere would break
// ordinary redirects within a service.
TEST_F(CurlSession, RedirectsKeepTheKeyOnItsHost) {
  LoopbackHTTPServer other;
  other.respond([](const auto&) { return ScriptedReply::text(200, "elsewhere"); });
  server_.enqueue(ScriptedReply::redirect(302, other.url("/moved")));
  // A relative target resolves against the URL of the request, so this one stays on the same
  // server and port.
  server_.enqueue(ScriptedReply::redirect(307, "/here"));
  server_.enqueue(ScriptedReply::text(200, "here"));

  HTTPRequest request = get(server_.url("/start"));
  request.headers = {{"Authorization", "Bearer secret"}};
  EXPECT_EQ(session()->send(request, {}).body, "elsewhere");
  ASSERT_EQ(other.requestCount(), 1u);
  EXPECT_EQ(other.requests()[0].header("Authorization"), std::nullopt) << "another port is another host";

  EXPECT_EQ(session()->send(request, {}).body, "here");
  const auto requests = server_.requests();
  // Two sends to /start and the followed /here make three; the first redirect's second request
  // went to the other server.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/here");
  EXPECT_EQ(requests[2].header("Authorization"), "Bearer secret");

  // The scheme is checked on redirect targets as well as on the first URL, or a server could point
  // the client at a local file.
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    server_.enqueue(ScriptedReply::redirect(302, target));
    auto error = transportErrorOf([&] { session()->send(get(server_.url("/bad")), {}); });
    ASSERT_TRUE(error) << target;
    EXPECT_EQ(error->kind(), Kind::other) << target;
  }
}

TEST_F(CurlSession, HTTPSIsNeverRedirectedDownToPlainHTTP) {
  LoopbackHTTPServer secure(LoopbackHTTPServer::Transport::tls);
  HTTPSessionConfiguration configuration;
  configuration.testingIdleTimeout = 10s;
  // The test server's certificate is not signed by a system authority, so the session must be told
  // to trust it before any TLS exchange can work.
  configuration.testingTrustedCertificates = secure.certificatePEM();
  const auto trusting = HTTPSession::makeSystem(configuration);
  HTTPRequest prompt = get(secure.url("/v1/responses"));
  prompt.method = "POST";
  prompt.headers = {{"Authorization", "Bearer sk-secret"}, {"Content-Type", "application/json"}};
  prompt.body = R"({"input":"what was said in the meeting"})";

  // The plain server is ready to answer, so a followed downgrade would succeed and be noticed.
  // Without this the request could fail for some other reason and hide it.
  server_.respond([](const auto&) { return ScriptedReply::text(200, "in clear"); });
  // 307 keeps the method and body, so following it would send the prompt as well as the key
  // unencrypted.
  secure.enqueue(ScriptedReply::redirect(307, server_.url("/v1/responses")));
  auto error = transportErrorOf([&] { trusting->send(prompt, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::other) << error->what();
  EXPECT_EQ(secure.requestCount(), 1u);
  EXPECT_EQ(server_.requestCount(), 0u) << "nothing reaches the plain server";

  // https to https is followed, the body sent again over TLS.
  secure.enqueue(ScriptedReply::redirect(307, secure.url("/v2/responses")));
  secure.enqueue(ScriptedReply::text(200, "moved"));
  EXPECT_EQ(trusting->send(prompt, {}).body, "moved");
  EXPECT_EQ(secure.requests().back().path, "/v2/responses");
  EXPECT_EQ(secure.requests().back().body, *prompt.body);

  // A plain base (a local model service) may go up to https, or stay on http.
  server_.enqueue(ScriptedReply::redirect(307, secure.url("/up")));
  secure.enqueue(ScriptedReply::text(200, "up"));
  EXPECT_EQ(trusting->send(get(server_.url("/local")), {}).body, "up");
  server_.enqueue(ScriptedReply::redirect(307, server_.url("/still-local")));
  // The one queued reply was the redirect, so /still-local gets the standing "in clear" answer.
  EXPECT_EQ(trusting->send(get(server_.url("/local")), {}).body, "in clear");

  // The certificate is trusted for this session only: the system's authorities refuse it.
  error = transportErrorOf([&] { session()->send(get(secure.url("/v1/models")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::other) << error->what();
}

TEST_F(CurlSession, FailuresBelowHTTP) {
  ScriptedReply cut = ScriptedReply::text(200, std::string(10000, 'c'));
  // The reply announces 10000 bytes and ends after 4000, which gives the 6000 missing bytes in the
  // message below. A short body must be an error, not a shorter response.
  cut.cutAfter = 4000;
  server_.enqueue(cut);
  auto error = transportErrorOf([&] { session()->send(get(server_.url("/cut")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::other);
  EXPECT_STREQ(error->what(), "transfer closed with 6000 bytes remaining to read");

  ScriptedReply stall = ScriptedReply::text(200, std::string(10000, 's'));
  // Ten bytes arrive and then nothing, so the idle limit of 200 ms has to run out in the middle of
  // a body.
  stall.stallAfter = 10;
  server_.enqueue(stall);
  error = transportErrorOf([&] { session(200ms)->send(get(server_.url("/stall")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::timedOut) << error->what();

  // No answer at all counts as idle too.
  ScriptedReply silent = ScriptedReply::text(200, "late");
  // This test never opens the gate, so the client waits without receiving even a status line.
  silent.gate = "never";
  server_.enqueue(silent);
  error = transportErrorOf([&] { session(200ms)->send(get(server_.url("/silent")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::timedOut);

  // The whole exchange is bounded by the resource time-out however lively it is.
  ScriptedReply trickle = ScriptedReply::text(200, std::string(100, 't'));
  // 100 pieces 20 ms apart take about 2 s, well over the 300 ms allowed, while no gap comes near
  // an idle limit. Only the limit on the whole exchange can end this transfer.
  trickle.pieceBytes = 1;
  trickle.pause = 20ms;
  server_.enqueue(trickle);
  HTTPSessionConfiguration bounded;
  bounded.resourceTimeout = 300ms;
  error = transportErrorOf([&] { HTTPSession::makeSystem(bounded)->send(get(server_.url("/slow")), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::timedOut);

  // The URL is built while the server still runs; after stop() nothing listens on that port and
  // the connection is refused.
  const std::string refused = server_.url("/gone");
  server_.stop();
  error = transportErrorOf([&] { session()->send(get(refused), {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::other);
  // Leaving out the first letter lets the text match both "Connect" and "connect".
  EXPECT_NE(std::string(error->what()).find("onnect"), std::string::npos) << error->what();
}

TEST_F(CurlSession, IdleLimitIsAboutSilenceNotLength) {
  SKIP_WHERE_A_SANITIZER_SLOWS_TIME("a piece every 50 ms must reach the client within its 250-ms idle limit");
  // 0.75 s of body in pieces 50 ms apart, under a 250 ms idle limit.
  ScriptedReply trickle = ScriptedReply::text(200, std::string(16, 't'));
  trickle.pieceBytes = 1;
  trickle.pause = 50ms;
  server_.enqueue(trickle);
  // The transfer lasts about three times the idle limit, so it would be cut off if each piece did
  // not start the wait afresh.
  EXPECT_EQ(session(250ms)->send(get(server_.url("/trickle")), {}).body, std::string(16, 't'));
}

TEST_F(CurlSession, StoppedTokenSendsNothingAndStoppingEndsTheTransferAtOnce) {
  std::stop_source stopped;
  stopped.request_stop();
  // The token is stopped before the call, so send() must look at it before it connects; the
  // request count below proves that it did.
  auto error = transportErrorOf([&] { session()->send(get(server_.url("/never")), stopped.get_token()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::cancelled);
  EXPECT_EQ(server_.requestCount(), 0u);

  ScriptedReply stall = ScriptedReply::text(200, std::string(1000, 's'));
  stall.stallAfter = 10;
  server_.enqueue(stall);
  std::stop_source source;
  std::optional<HTTPTransportError> failure;
  // With an idle limit of 60 s, an end within the 5 s allowed below must come from the stop
  // request. The thread writes `failure`, which is read only after join().
  std::thread transfer([&] { failure = transportErrorOf([&] { session(60s)->send(get(server_.url("/stall")), source.get_token()); }); });
  // Waits until the server has the request, so that the stop meets a running transfer and not one
  // that has yet to begin.
  ASSERT_TRUE(server_.waitForRequests(1));
  const auto askedAt = std::chrono::steady_clock::now();
  source.request_stop();
  transfer.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::cancelled);
  // Generous for a loaded machine; without the wake-up it would take up to the poll interval or the idle limit.
  EXPECT_LT(std::chrono::steady_clock::now() - askedAt, 5s);
}

TEST_F(CurlSession, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  // A CR or LF in a value or name would start a new header line. A colon in a name moves the
  // boundary: "X:Colon" with value "v" would be read as field "X" with value "Colon: v".
  for (const auto& field : {std::pair<std::string, std::string>{"X-Key", "a\r\nX-Injected: 1"},
                            {"X-Key", "a\nb"},
                            {"X-Bad\r\nName", "v"},
                            {"X:Colon", "v"}}) {
    HTTPRequest request = get(server_.url("/h"));
    request.headers = {field};
    auto error = transportErrorOf([&] { session()->send(request, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::other);
  }
  // Checked after the loop, so it covers all four fields: each was refused before anything was
  // sent.
  EXPECT_EQ(server_.requestCount(), 0u);
}

// Records what a streamed transfer delivers; can cancel at the head or throw at a piece.
class Recorder final : public HTTPStreamReceiver {
 public:
  // The head is recorded before the answer is given, so a cancelled transfer still shows which
  // head it was cancelled at.
  Disposition didReceiveResponse(const HTTPResponseHead& head) override {
    heads.push_back(head);
    return cancelAtHead ? Disposition::cancel : Disposition::allow;
  }
  void didReceiveData(std::string_view bytes) override {
    // Can be set only by the first data to arrive, when no head has been seen; later pieces leave
    // it as it is.
    if (body.empty() && heads.empty()) bodyBeforeHead = true;
    body += bytes;
    ++pieces;
    // The piece that reaches the limit is already counted in `body` and `pieces` when this throws.
    if (throwAfter && body.size() >= *throwAfter) throw std::runtime_error("receiver gave up");
  }

  std::vector<HTTPResponseHead> heads;
  std::string body;
  int pieces = 0;
  bool bodyBeforeHead = false;
  bool cancelAtHead = false;
  // Total body bytes after which a piece throws; unset means that the receiver takes everything.
  std::optional<std::size_t> throwAfter;
};

TEST_F(CurlSession, StreamShowsTheFinalHeadOnceThenThePieces) {
  server_.enqueue(ScriptedReply::redirect(302, "/file"));
  ScriptedReply file = ScriptedReply::text(200, std::string(300000, 'f'));
  file.pieceBytes = 50000;
  file.headers.emplace_back("X-Final", "1");
  server_.enqueue(file);
  Recorder recorder;
  session()->stream(get(server_.url("/start")), recorder, {});
  ASSERT_EQ(recorder.heads.size(), 1u) << "the redirect is not a response of the transfer";
  EXPECT_EQ(recorder.heads[0].status, 200);
  EXPECT_EQ(headerValue(recorder.heads[0].headers, "X-Final"), "1");
  EXPECT_EQ(headerValue(recorder.heads[0].headers, "Location"), std::nullopt);
  EXPECT_EQ(recorder.body, std::string(300000, 'f'));
  // The server writes six pieces of 50000 bytes, but the network may split or join them, so the
  // exact number is not checked.
  EXPECT_GT(recorder.pieces, 1);
  EXPECT_FALSE(recorder.bodyBeforeHead);

  // A reply without a body still shows its head.
  for (int status : {200, 204, 416}) {
    server_.enqueue(ScriptedReply::text(status, ""));
    Recorder empty;
    session()->stream(get(server_.url("/empty")), empty, {});
    // libcurl makes no body callback for an empty reply, so a session that showed the head only
    // with the first piece would show none here.
    ASSERT_EQ(empty.heads.size(), 1u) << status;
    EXPECT_EQ(empty.heads[0].status, status);
  }
}

TEST_F(CurlSession, OnlyHTTPAndHTTPSAreFetched) {
  // A file URL would read a local file for whoever chose the URL: refused before any
  // byte is read, as any other scheme is.
  testing::TempFolder folder;
  // The file exists and can be read, so the refusal below cannot come from a missing file.
  const auto file = folder.write("pack/model.bin", std::string(100000, 'm'));
  for (const std::string& url : {"file://" + file.string(), std::string("ftp://127.0.0.1/x"), std::string("gopher://127.0.0.1/")}) {
    SCOPED_TRACE(url);
    Recorder recorder;
    auto error = transportErrorOf([&] { session()->stream(get(url), recorder, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::other);
    EXPECT_TRUE(recorder.heads.empty());
    EXPECT_TRUE(recorder.body.empty());
    // send() and stream() must both refuse the scheme.
    EXPECT_TRUE(transportErrorOf([&] { session()->send(get(url), {}); }));
  }
}

TEST_F(CurlSession, SendStopsAtTheRequestsBodyLimit) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    ScriptedReply reply = ScriptedReply::text(200, std::string(5000, 'b'));
    // A chunked reply carries no Content-Length, so its size is known only by counting bytes as
    // they arrive; with a length it could be refused from the head.
    reply.chunked = chunked;
    server_.enqueue(reply);
    // Queued twice because the loop sends two requests, one at the limit and one with the limit a
    // byte lower.
    server_.enqueue(reply);
    HTTPRequest request = get(server_.url("/body"));
    request.maxBodyBytes = 5000;
    EXPECT_EQ(session()->send(request, {}).body, std::string(5000, 'b')) << "a body of exactly the limit";
    // The limit is inclusive: 5000 bytes pass under 5000, and the same body is one byte too long
    // under 4999.
    request.maxBodyBytes = 4999;
    auto error = transportErrorOf([&] { session()->send(request, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::tooLarge);
  }
}

TEST_F(CurlSession, ReceiverEndsTheTransfer) {
  server_.respond([](const auto&) { return ScriptedReply::text(200, std::string(1 << 20, 'r')); });
  Recorder cancelling;
  // A receiver that cancels at the head gives the same error kind as a stopped token, and gets no
  // body bytes.
  cancelling.cancelAtHead = true;
  auto error = transportErrorOf([&] { session()->stream(get(server_.url("/a")), cancelling, {}); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), Kind::cancelled);
  EXPECT_TRUE(cancelling.body.empty());

  Recorder throwing;
  throwing.throwAfter = 1;
  // What the receiver throws comes out of stream() to its caller, and the size check below shows
  // that the rest of the 1 MiB body was not delivered after it.
  EXPECT_THROW(session()->stream(get(server_.url("/b")), throwing, {}), std::runtime_error);
  EXPECT_LT(throwing.body.size(), std::size_t{1} << 20);
}

TEST_F(CurlSession, StoppingAStalledStreamEndsItAtOnce) {
  ScriptedReply stall = ScriptedReply::text(200, std::string(100000, 's'));
  stall.stallAfter = 5000;
  server_.enqueue(stall);
  std::stop_source source;
  Recorder recorder;
  std::optional<HTTPTransportError> failure;
  std::thread transfer([&] {
    // The long idle limit keeps a time-out from ending the stall first, which would give timedOut
    // in place of cancelled.
    failure = transportErrorOf([&] { session(60s)->stream(get(server_.url("/stall")), recorder, source.get_token()); });
  });
  ASSERT_TRUE(server_.waitForRequests(1));
  source.request_stop();
  transfer.join();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), Kind::cancelled);
  // The server having the request does not mean that its first bytes have reached the receiver, so
  // anything from 0 to 5000 is right.
  EXPECT_LE(recorder.body.size(), 5000u);
}

TEST(SHA256Digest, OfBytesAndOfFilesReadInChunks) {
  EXPECT_EQ(SHA256::hexDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256::hexDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  testing::TempFolder folder;
  // One byte over 8 MiB, so that a chunk of exactly 8 MiB (1 << 23) leaves a last read of a single
  // byte.
  std::string bytes(8 * 1024 * 1024 + 1, '\0');
  // Varied contents make a chunk that is skipped, repeated or out of order change the digest,
  // which a constant fill could hide.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  const auto file = folder.write("big.bin", bytes);
  const std::string whole = SHA256::hexDigest(bytes);
  // 4096 divides the file into 2048 full chunks and one byte; 1000003 gives 8 full chunks and
  // 388585 bytes. The digest must not depend on the chunk size.
  for (std::size_t chunk : {std::size_t{1} << 23, std::size_t{4096}, std::size_t{1000003}}) {
    EXPECT_EQ(SHA256::hexDigestOfFile(file, chunk), whole) << chunk;
  }
  EXPECT_EQ(SHA256::hexDigestOfFile(folder.write("empty", ""), 8), SHA256::hexDigest(""));
  EXPECT_THROW(SHA256::hexDigestOfFile(folder / "missing", 8), std::filesystem::filesystem_error);
  EXPECT_THROW(SHA256::hexDigestOfFile(folder.path(), 8), std::filesystem::filesystem_error) << "a folder";
}

TEST(FakeSession, AnswersThroughTheTestsFunctionAndRecords) {
  FakeHTTPSession fake([](const HTTPRequest& request) {
    if (request.url == "fail") throw HTTPTransportError(Kind::timedOut, "slow");
    return FakeHTTPSession::reply(201, "made");
  });
  ScopedHTTPSessionMaker maker([&](const HTTPSessionConfiguration&) {
    // The fake lives on the stack, so the shared pointer gets a deleter that does nothing. `fake`
    // is declared before `session` and so outlives it.
    return std::shared_ptr<HTTPSession>(&fake, [](HTTPSession*) {});
  });
  auto session = HTTPSession::make({});
  EXPECT_EQ(session->send(get("a"), {}).status(), 201);
  EXPECT_EQ(transportErrorOf([&] { session->send(get("fail"), {}); })->kind(), Kind::timedOut);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_EQ(transportErrorOf([&] { session->send(get("b"), stopped.get_token()); })->kind(), Kind::cancelled);
  // "a" and "fail" are recorded, the second although its function threw; "b" is not, because its
  // token was already stopped.
  ASSERT_EQ(fake.requests().size(), 2u);
  EXPECT_EQ(fake.requests()[1].url, "fail");
}

TEST(URLParsing, AbsoluteURLsOnly) {
  // A row with nullopt must not parse at all. Schemes come back in lower case, and unknown ones
  // such as "httpx" still parse: limiting them to http and https is the session's task. Spaces and
  // control characters are refused, not encoded.
  const struct {
    const char* text;
    std::optional<std::string> scheme;
  } rows[] = {
      {"http://127.0.0.1:8080/v1/responses", "http"},
      {"HTTPS://Example.test/a", "https"},
      {"ftp://host/x", "ftp"},
      {"httpx://host/x", "httpx"},
      {"file:///tmp/pack", "file"},
      {"127.0.0.1:8080/v1", std::nullopt},
      {"/just/a/path", std::nullopt},
      {"", std::nullopt},
      {"http://a b/c", std::nullopt},
      {"http://a/b c", std::nullopt},
      {"http://a/b\r\nX: 1", std::nullopt},
      {"http://a/\x7f", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto url = ParsedURL::parse(row.text);
    EXPECT_EQ(url ? std::optional<std::string>(url->scheme()) : std::nullopt, row.scheme) << row.text;
  }
}

TEST(URLParsing, AppendingPathSegments) {
  const auto base = ParsedURL::parse("https://h.test/repo/resolve/main?x=1");
  ASSERT_TRUE(base);
  // Components go at the end of the path, before the query, which is kept: "main?x=1" becomes
  // "main/zh-qwen3/1.0?x=1".
  EXPECT_EQ(base->appendingPathComponent("zh-qwen3").appendingPathComponent("1.0").text(),
            "https://h.test/repo/resolve/main/zh-qwen3/1.0?x=1");
  // A component is a single segment, so its "/" is encoded as %2f, and "?" and "#" cannot begin a
  // query or fragment. The base's closing slash is not doubled.
  EXPECT_EQ(ParsedURL::parse("https://h.test/base/")->appendingPathComponent("a b?#%/c").text(),
            "https://h.test/base/a%20b%3f%23%25%2fc");
  EXPECT_EQ(ParsedURL::parse("https://h.test")->appendingPathComponent("p").text(), "https://h.test/p");
  // appendingPath takes several segments: its slashes stay separators, while the space inside a
  // segment is still encoded.
  EXPECT_EQ(ParsedURL::parse("https://h.test/b")->appendingPath("sub/dir/model file.bin").text(),
            "https://h.test/b/sub/dir/model%20file.bin");
  // The empty host of a file URL must survive, leaving three slashes after the scheme.
  EXPECT_EQ(ParsedURL::parse("file:///srv/packs")->appendingPath("speaker/1/a.onnx").text(),
            "file:///srv/packs/speaker/1/a.onnx");
}

}  // namespace
}  // namespace vorn
