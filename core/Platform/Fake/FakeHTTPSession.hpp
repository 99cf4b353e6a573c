#pragma once
// An HTTPSession for tests that never touches the network: every request is recorded
// and answered by a function of the test's, which returns a reply or throws an
// HTTPTransportError. Like the real session it refuses to send under a stopped token, and a
// streamed reply reaches the receiver in pieces of `chunkBytes`.
//
//   FakeHTTPSession session([](const HTTPRequest& request) {
//     return FakeHTTPSession::reply(200, R"({"data":[]})");
//   });
//
// Safe to use from any thread; the function is called on the requesting thread, unlocked.

#include <algorithm>
#include <functional>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include "Platform/HTTPSession.hpp"

namespace vorn {

class FakeHTTPSession final : public HTTPSession {
 public:
  using Handler = std::function<HTTPResponse(const HTTPRequest&)>;

  explicit FakeHTTPSession(Handler handler) : handler_(std::move(handler)) {}

  // A reply with `status` and `body`; a status of none makes it a reply that is not HTTP.
  static HTTPResponse reply(std::optional<int> status, std::string body = {}, HTTPHeaders headers = {}) {
    HTTPResponse response;
    response.head.status = status;
    response.head.headers = std::move(headers);
    response.body = std::move(body);
    return response;
  }

  std::size_t chunkBytes = 64 * 1024;

  HTTPResponse send(const HTTPRequest& request, std::stop_token cancellation) override {
    HTTPResponse response = answer(request, cancellation);
    if (request.maxBodyBytes && response.body.size() > *request.maxBodyBytes) {
      throw HTTPTransportError(HTTPTransportError::Kind::tooLarge, "too large");
    }
    return response;
  }

  void stream(const HTTPRequest& request, HTTPStreamReceiver& receiver, std::stop_token cancellation) override {
    HTTPResponse response = answer(request, cancellation);
    if (receiver.didReceiveResponse(response.head) == HTTPStreamReceiver::Disposition::cancel) {
      throw HTTPTransportError(HTTPTransportError::Kind::cancelled, "cancelled");
    }
    std::string_view rest = response.body;
    while (!rest.empty()) {
      if (cancellation.stop_requested()) throw HTTPTransportError(HTTPTransportError::Kind::cancelled, "cancelled");
      const std::size_t piece = std::min(rest.size(), std::max<std::size_t>(chunkBytes, 1));
      receiver.didReceiveData(rest.substr(0, piece));
      rest.remove_prefix(piece);
    }
  }

  // Every request answered so far, in order.
  std::vector<HTTPRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  HTTPResponse answer(const HTTPRequest& request, const std::stop_token& cancellation) {
    if (cancellation.stop_requested()) throw HTTPTransportError(HTTPTransportError::Kind::cancelled, "cancelled");
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return handler_(request);
  }

  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<HTTPRequest> requests_;
};

}  // namespace vorn
