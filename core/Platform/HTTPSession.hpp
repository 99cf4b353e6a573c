#pragma once
// HTTP exchanges: one request in, the status and the whole body out, or a transport
// failure. Code makes a session from a configuration with HTTPSession::make(), which
// gives the libcurl session unless a test has put a maker of fakes in force (see
// ScopedHTTPSessionMaker and FakeHTTPSession).
//
// A session keeps nothing between exchanges (no cookies, no cache, no credentials, no
// connection reuse) and may serve exchanges on any number of threads at once. Only http
// and https URLs are fetched, the first request's and every redirect's alike (a file URL
// would read local files for whoever chose the URL); a request that began on https is
// redirected only to https, never down to plain http; an "Authorization" header is never
// sent to another host than the request's. Every exchange watches a stop token, the calling
// work's (Cancellation::currentToken()) for callers above this layer: a token stopped
// before the exchange sends nothing, and stopping it during the exchange ends the
// transfer at once; both end in a transport failure of kind `cancelled`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn {

// Header fields in the order they are sent or were received; names as written.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first field named `name` (compared without regard to ASCII case).
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name);

struct HTTPSessionConfiguration {
  // Nothing of the session is kept once it ends: no cookie jar, cache or credentials
  // written anywhere. Sessions on Linux are always so.
  bool ephemeral = true;
  // The idle limit of a request that sets none of its own.
  std::chrono::milliseconds requestTimeout{60'000};
  // The longest one whole exchange may take, redirects included; none: no such limit.
  std::optional<std::chrono::milliseconds> resourceTimeout;
  // Tests only: replaces the idle limit of every request, so a stall fails fast while
  // callers keep asking for their usual limit.
  std::optional<std::chrono::milliseconds> testingIdleTimeout;
  // Tests only: the certificates (PEM) trusted in place of the system's authorities, so
  // that a loopback https server with a certificate of its own can be reached.
  std::optional<std::string> testingTrustedCertificates;

  // An ephemeral configuration with the given time-outs.
  static HTTPSessionConfiguration ephemeralConfiguration(std::chrono::milliseconds requestTimeout,
                                                         std::optional<std::chrono::milliseconds> resourceTimeout);
};

struct HTTPRequest {
  std::string method = "GET";
  // An absolute http or https URL; any other scheme fails as a transport failure.
  std::string url;
  HTTPHeaders headers;
  // Sent as the body when present (a POST without one sends an empty body).
  std::optional<std::string> body;
  // The idle limit: the exchange fails when no byte moves for this long, connecting
  // included. Absent: the configuration's request time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // The most body bytes send() keeps: a longer reply (by its Content-Length, or as it
  // arrives) ends the transfer with a transport failure of kind `tooLarge`, so that a
  // hostile or broken server cannot fill memory. Absent: no limit. stream() ignores it
  // (its receiver holds nothing it does not choose to).
  std::optional<std::uint64_t> maxBodyBytes;
};

// The status line and header fields of the final response, after redirects and
// informational responses.
struct HTTPResponseHead {
  // None for a reply that is not HTTP (which the libcurl session never gives, since it
  // fetches nothing else).
  std::optional<int> status;
  HTTPHeaders headers;
};

struct HTTPResponse {
  HTTPResponseHead head;
  std::string body;

  std::optional<int> status() const { return head.status; }
};

// The exchange failed below HTTP: no connection, a time-out, a cut transfer, a refused
// certificate, a cancellation, a body past the request's limit. what() is the description
// of the failure (libcurl's).
class HTTPTransportError : public std::runtime_error {
 public:
  enum class Kind { cancelled, timedOut, tooLarge, other };

  HTTPTransportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// What a streamed transfer tells its receiver, on the transferring thread, one call at a
// time. An exception thrown by either call ends the transfer, and stream() rethrows it.
class HTTPStreamReceiver {
 public:
  enum class Disposition { allow, cancel };

  virtual ~HTTPStreamReceiver() = default;

  // Once per transfer, for the final response, before its first body byte; also when the
  // body is empty. `cancel` ends the transfer with a transport failure of kind cancelled.
  virtual Disposition didReceiveResponse(const HTTPResponseHead& head) = 0;
  // Each piece of the body, in order, as it arrives.
  virtual void didReceiveData(std::string_view bytes) = 0;
};

class HTTPSession {
 public:
  virtual ~HTTPSession() = default;

  // Sends `request` and reads the whole reply. Any status is a reply (a 500 included);
  // throws HTTPTransportError when the exchange fails below HTTP.
  virtual HTTPResponse send(const HTTPRequest& request, std::stop_token cancellation) = 0;

  // Sends `request` and hands the reply to `receiver` as it arrives, never holding the
  // body. Returns once the body has ended; throws HTTPTransportError when the exchange
  // fails below HTTP or the receiver cancels, or what the receiver threw.
  virtual void stream(const HTTPRequest& request, HTTPStreamReceiver& receiver, std::stop_token cancellation) = 0;

  // A session of `configuration`: the libcurl session, or what the maker in force makes.
  static std::shared_ptr<HTTPSession> make(const HTTPSessionConfiguration& configuration);
  // The libcurl session, whatever maker is in force.
  static std::shared_ptr<HTTPSession> makeSystem(const HTTPSessionConfiguration& configuration);

  using Maker = std::function<std::shared_ptr<HTTPSession>(const HTTPSessionConfiguration&)>;

 private:
  friend class ScopedHTTPSessionMaker;
  static const Maker* setMaker(const Maker* maker);
};

// Puts a maker of sessions in force for its lifetime, restoring the previous one after.
// Tests only; make it before the work that makes sessions starts, end it after.
class ScopedHTTPSessionMaker {
 public:
  explicit ScopedHTTPSessionMaker(HTTPSession::Maker maker);
  ~ScopedHTTPSessionMaker();
  ScopedHTTPSessionMaker(const ScopedHTTPSessionMaker&) = delete;
  ScopedHTTPSessionMaker& operator=(const ScopedHTTPSessionMaker&) = delete;

 private:
  HTTPSession::Maker maker_;
  const HTTPSession::Maker* previous_;
};

}  // namespace vorn
