#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests of code that talks HTTP. It starts
// listening on a free port when made and stops when destroyed, releasing every reply it
// is holding back; it records every request it receives.
//
//   LoopbackHTTPServer server;
//   server.enqueue(ScriptedReply::json(429, R"({"error":{"message":"slow down"}})"));
//   server.respond([](const ReceivedRequest& request) {        // after the queue runs dry
//     return request.path == "/v1/models" ? ScriptedReply::json(200, R"({"data":[]})")
//                                         : ScriptedReply::json(404, "{}");
//   });
//   client.call(server.url("/v1"));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer k");
//
// Replies can be held until the test opens a gate, delayed, trickled, stalled or cut after
// a number of body bytes, served chunked, and can honour a "Range" request. Every wait of
// the server is bounded (kLongestHold) so a forgotten gate or stall cannot hang a test.
// Making a server clears the proxy variables of the environment, so clients reach it
// directly; make servers before starting threads that read the environment.
//
// A server made with Transport::tls speaks https with a certificate made for it alone
// (for 127.0.0.1, valid a day); a client reaches it by trusting certificatePEM() for
// the test (HTTPSessionConfiguration::testingTrustedCertificates).
//
// Safe to use from any thread. Requests are served concurrently, up to kWorkers at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace vorn::testing {

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct ReceivedRequest {
  std::string method;
  // The path of the request target, without its query ("/v1/responses").
  std::string path;
  // The query text after "?", empty when none.
  std::string query;
  // Header fields as received, in name order.
  HeaderFields headers;
  std::string body;

  // The first value of the field `name` (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// A reply body: bytes held in memory, or `size` bytes made on the fly (for bodies too
// large to hold): a fixed pseudo-random sequence, not periodic over less than a
// mebibyte, that `seed` shifts. slice() gives the bytes a test expects.
class ReplyBody {
 public:
  ReplyBody() = default;
  ReplyBody(std::string bytes) : held_(std::make_shared<const std::string>(std::move(bytes))) {}
  ReplyBody(const char* bytes) : ReplyBody(std::string(bytes)) {}
  static ReplyBody pattern(std::uint64_t size, std::uint32_t seed = 0);

  std::uint64_t size() const { return held_ ? held_->size() : generatedSize_; }
  // Copies `count` bytes from `offset` on into `out`.
  void copy(std::uint64_t offset, char* out, std::size_t count) const;
  // The bytes from `offset` on, at most `count` of them.
  std::string slice(std::uint64_t offset, std::uint64_t count = UINT64_MAX) const;

 private:
  std::shared_ptr<const std::string> held_;
  std::uint64_t generatedSize_ = 0;
  std::uint64_t shift_ = 0;
};

struct ScriptedReply {
  int status = 200;
  // Empty: no Content-Type field.
  std::string contentType = "application/json";
  HeaderFields headers;
  ReplyBody body;

  // Held back (nothing sent) until the test opens the gate of this name; empty: no gate.
  std::string gate;
  // A pause before the status line.
  std::chrono::milliseconds delay{0};
  // The body goes out in pieces of `pieceBytes`, with `pause` between them.
  std::size_t pieceBytes = 256 * 1024;
  std::chrono::milliseconds pause{0};
  // After this many body bytes the connection is closed (the reply is cut)...
  std::optional<std::uint64_t> cutAfter;
  // ...or nothing more is sent until the server stops (the reply stalls).
  std::optional<std::uint64_t> stallAfter;
  // Transfer-Encoding chunked instead of a Content-Length.
  bool chunked = false;
  // A request with "Range: bytes=a-" or "bytes=a-b" gets 206 and that part of the body
  // with its Content-Range (416 when it starts past the end). Otherwise a Range field is
  // ignored and the reply is sent whole, as scripted.
  bool honoursRange = false;

  static ScriptedReply json(int status, std::string body);
  static ScriptedReply text(int status, std::string body, std::string contentType = "text/plain");
  // A file of `body` that honours ranges.
  static ScriptedReply file(ReplyBody body);
  static ScriptedReply redirect(int status, std::string location);
};

class LoopbackHTTPServer {
 public:
  static constexpr std::size_t kWorkers = 32;
  static constexpr std::chrono::seconds kLongestHold{30};

  enum class Transport { plain, tls };

  explicit LoopbackHTTPServer(Transport transport = Transport::plain);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a tls server) followed by `path`.
  std::string url(std::string_view path = "") const;
  // The server's own certificate in PEM; empty for a plain server.
  const std::string& certificatePEM() const { return certificatePEM_; }

  // Replies given in order, one per request, before the responder is asked.
  void enqueue(ScriptedReply reply);
  // Chooses the reply of every request the queue does not serve; by default a 404.
  void respond(std::function<ScriptedReply(const ReceivedRequest&)> responder);
  // Lets the replies held at `gate` go, and every later one scripted with it.
  void open(const std::string& gate);

  std::vector<ReceivedRequest> requests() const;
  std::size_t requestCount() const;
  // Blocks until `count` requests have arrived; false when `guard` ran out first.
  bool waitForRequests(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(10)) const;
  // Requests received whose reply has not yet ended (sent whole, cut, or dropped), and
  // the most there were at once.
  std::size_t inFlight() const;
  std::size_t peakInFlight() const;
  // Blocks until no reply is in flight; false when `guard` ran out first.
  bool waitUntilNoneInFlight(std::chrono::seconds guard = std::chrono::seconds(10)) const;

  // Stops serving and releases every held reply; the destructor does it too.
  void stop();

 private:
  // Serves one request; lives in the .cpp, where the library's types are known.
  struct Handler;
  ScriptedReply choose(const ReceivedRequest& request);
  // Waits until `done` answers true, the server stops or kLongestHold passes; false when
  // the server stopped.
  bool holdUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void finishOne();

  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
  std::string scheme_ = "http";
  std::string certificatePEM_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<ScriptedReply> queue_;
  std::function<ScriptedReply(const ReceivedRequest&)> responder_;
  std::set<std::string> openGates_;
  std::vector<ReceivedRequest> requests_;
  std::size_t inFlight_ = 0;
  std::size_t peakInFlight_ = 0;
};

}  // namespace vorn::testing
