// The libcurl session: one easy handle per exchange, driven through a multi handle so
// that the transferring thread can sleep in curl_multi_poll() and still wake at once when
// the calling work is cancelled (a stop callback calls curl_multi_wakeup()). The idle
// limit is watched here rather than with CURLOPT_LOW_SPEED_TIME, whose whole seconds
// are too coarse for a limit a test shortens to a fraction of a second.

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <exception>
#include <mutex>
#include <stop_token>

#include "Platform/HTTPSession.hpp"

namespace vorn {

namespace {

using Kind = HTTPTransportError::Kind;
using SteadyClock = std::chrono::steady_clock;

// Bytes libcurl hands over per write call: large enough that a fast transfer costs few
// calls, small enough to stay out of the way of memory.
constexpr long kReceiveBufferBytes = 256 * 1024;
// A chain longer than this ends the transfer with a libcurl error, which run() reports as
// Kind::other.
constexpr long kMaxRedirects = 16;
// How often the loop looks at the idle limit while curl has nothing to say.
constexpr std::chrono::milliseconds kLongestPoll{250};

// Reached from the session's constructor and again from run(). call_once makes a concurrent first
// use wait until the global set-up has ended.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds only A to Z, so the result doesn't depend on the locale; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool beginsOnHTTPS(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  return url.size() >= kScheme.size() && equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme);
}

// The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
// would end before it.
bool holdsLineBreakOrNul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Returns a view into the caller's text. Line endings are cut only at the back, where libcurl's
// header lines carry them: " text/html\r\n" gives "text/html".
std::string_view trimmedField(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

[[noreturn]] void cancelled() {
  throw HTTPTransportError(Kind::cancelled, curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK));
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// One exchange, from the first option set to the last callback.
class Transfer {
 public:
  // Configuration, request and receiver are held by reference and must outlive run(); send() and
  // stream() meet this by running a temporary Transfer within one statement.
  Transfer(const HTTPSessionConfiguration& configuration, const HTTPRequest& request, HTTPStreamReceiver& receiver,
           std::stop_token token)
      : configuration_(configuration), request_(request), receiver_(receiver), token_(std::move(token)) {
    // The testing limit wins over the request's own timeout, and that over the session's default.
    // Zero or less becomes 1 ms, because libcurl reads a connect timeout of 0 as its own long
    // default.
    idleLimit_ = configuration.testingIdleTimeout.value_or(request.timeout.value_or(configuration.requestTimeout));
    if (idleLimit_ <= std::chrono::milliseconds::zero()) idleLimit_ = std::chrono::milliseconds(1);
  }

  void run() {
    const std::stop_token& token = token_;
    if (token.stop_requested()) cancelled();
    // libcurl sends these lines as they are given: a line break would begin another header line, a
    // NUL would cut the line at c_str(), and a colon in the name would move the point where name
    // and value part.
    for (const auto& [name, value] : request_.headers) {
      if (holdsLineBreakOrNul(name) || holdsLineBreakOrNul(value) || name.find(':') != std::string::npos) {
        throw HTTPTransportError(Kind::other, "A header field holds a line break or a colon in its name");
      }
    }

    initialiseCurlOnce();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
    if (!easy || !multi) throw HTTPTransportError(Kind::other, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // deliverResponse() asks this handle for the scheme and status while callbacks are running.
    easy_ = easy.get();
    // libcurl keeps only a pointer to the list, so this owner has to last until the transfer is
    // over.
    std::unique_ptr<curl_slist, ListFree> headers(configure(easy.get()));

    if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
      throw HTTPTransportError(Kind::other, curl_easy_strerror(CURLE_FAILED_INIT));
    }
    // Declared after the handles and the header list, so on return or throw it runs first and
    // takes the easy handle out while all of them still exist.
    struct Detach {
      CURLM* multi;
      CURL* easy;
      ~Detach() { curl_multi_remove_handle(multi, easy); }
    } detach{multi.get(), easy.get()};

    CURLcode result = CURLE_OK;
    {
      // The inner block ends the stop callback before the multi handle is freed. Its destructor
      // waits for a callback running on another thread, so no wakeup can reach a dead handle.
      CURLM* wakeable = multi.get();
      std::stop_callback wake(token, [wakeable] { curl_multi_wakeup(wakeable); });
      lastActivity_ = SteadyClock::now();
      for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
          throw HTTPTransportError(Kind::other, curl_easy_strerror(CURLE_FAILED_INIT));
        }
        // Checked before cancellation and the idle limit, so a transfer that completes in this
        // round keeps its own result, even if the receiver was slow enough to use up the limit.
        if (auto done = finished(multi.get())) {
          result = *done;
          break;
        }
        if (token.stop_requested()) cancelled();
        const auto idle = SteadyClock::now() - lastActivity_;
        if (idle >= idleLimit_) {
          throw HTTPTransportError(Kind::timedOut, "Operation timed out: no data moved for " +
                                                       std::to_string(idleLimit_.count()) + " milliseconds");
        }
        // The cast rounds down, so the extra millisecond keeps the wait from becoming 0 and the
        // loop from spinning. With a limit of 100 ms and 99.6 ms idle, 0.4 ms becomes 0, then 1;
        // with 20 s left, kLongestPoll cuts the wait to 250 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(idleLimit_ - idle) +
                          std::chrono::milliseconds(1);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::min(left, kLongestPoll).count()), nullptr);
      }
    }

    // The receiver's own outcome comes before curl's result: curl knows only that a write failed,
    // while the caller should get the receiver's original exception or a cancellation.
    if (receiverError_) std::rethrow_exception(receiverError_);
    if (receiverCancelled_) cancelled();
    if (result == CURLE_OK) {
      // A reply without a body has not met the receiver yet.
      if (!responseDelivered_ && !deliverResponse()) {
        if (receiverError_) std::rethrow_exception(receiverError_);
        cancelled();
      }
      return;
    }
    // onProgress() stops the transfer by returning 1, which arrives here as this code.
    if (result == CURLE_ABORTED_BY_CALLBACK && token.stop_requested()) cancelled();
    // The error buffer holds detail on this very failure; the generic text serves when libcurl
    // left it empty.
    const std::string description = errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result);
    // This timeout comes from libcurl's connect or total limit. The idle limit throws inside the
    // loop instead, with the same kind.
    throw HTTPTransportError(result == CURLE_OPERATION_TIMEDOUT ? Kind::timedOut : Kind::other, description);
  }

 private:
  // Sets every option of the exchange and returns the header list, which the caller must free
  // after the transfer. URL text is copied by libcurl, but the body, the error buffer and this
  // object are only pointed to.
  curl_slist* configure(CURL* easy) {
    errorBuffer_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer_);
    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that began on https stays on it: a redirect to plain http would send the
    // body (a prompt with a transcript) and the answer in clear. A plain http base (a local
    // model service) may move up to https.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, beginsOnHTTPS(request_.url) ? "https" : "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A custom "Authorization" goes to the request's host only (and its port and scheme).
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // Keeps libcurl from using signals for its timeouts, which act on the whole process and don't
    // suit a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // A proxy's reply to CONNECT stays out of onHeader(), so its fields don't mix with those of
    // the server.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idleLimit_.count()));
    if (configuration_.resourceTimeout) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(configuration_.resourceTimeout->count()));
    }
    // CURL_BLOB_COPY makes libcurl take its own copy, so the local blob may go out of scope
    // straight after the call.
    if (const auto& trusted = configuration_.testingTrustedCertificates) {
      curl_blob blob{const_cast<char*>(trusted->data()), trusted->size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Without this libcurl never calls onProgress(), and uploads would no longer count as
    // activity.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const std::string& method = request_.method;
    if (method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
    } else if (method == "HEAD") {
      // Tells libcurl to expect no body; changing only the method's name to HEAD would leave it
      // waiting for one.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // A POST without a body sets these too, or libcurl would try to read the data through its read
    // callback. The explicit size lets a body contain NUL bytes.
    if (request_.body || method == "POST") {
      const std::string& body = request_.body ? *request_.body : kEmpty;
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      // A failed append leaves the old list intact and run() doesn't own it yet, so it is freed
      // here before the throw.
      if (!grown) {
        curl_slist_free_all(list);
        throw HTTPTransportError(Kind::other, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
      }
      list = grown;
    };
    for (const auto& [name, value] : request_.headers) {
      // "Name;" is libcurl's way to send a field whose value is empty.
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    // A body goes out at once, never after waiting for "100 Continue".
    add("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return list;
  }

  // The multi handle carries a single transfer, so the first "done" message is the one awaited; no
  // value means it is still going.
  std::optional<CURLcode> finished(CURLM* multi) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    return std::nullopt;
  }

  // Hands the final response's head to the receiver; false when it cancels or throws.
  bool deliverResponse() {
    // Set before the receiver is called, so the head is handed over at most once even if the
    // receiver throws. The headers are moved out below, so a second delivery would have none.
    responseDelivered_ = true;
    HTTPResponseHead head;
    const char* scheme = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_SCHEME, &scheme);
    // libcurl may give the scheme in upper or lower case.
    const bool isHTTP = scheme != nullptr && (equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https"));
    if (isHTTP) {
      long status = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      head.status = static_cast<int>(status);
      head.headers = std::move(headers_);
    }
    // An exception must not travel through libcurl's C frames. It is stored here, the transfer is
    // made to fail, and run() throws it again.
    try {
      if (receiver_.didReceiveResponse(head) == HTTPStreamReceiver::Disposition::cancel) {
        receiverCancelled_ = true;
        return false;
      }
    } catch (...) {
      receiverError_ = std::current_exception();
      return false;
    }
    return true;
  }

  static size_t onHeader(char* buffer, size_t size, size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    self->lastActivity_ = SteadyClock::now();
    std::string_view line(buffer, bytes);
    if (line.starts_with("HTTP/")) {
      // A new response (after a redirect or an informational one) starts over.
      self->headers_.clear();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      // Split at the first colon only: "X: a:b\r\n" becomes "X" and "a:b". The blank line that
      // ends a head has no colon and is passed over.
      self->headers_.emplace_back(std::string(trimmedField(line.substr(0, colon))),
                                  std::string(trimmedField(line.substr(colon + 1))));
    }
    return bytes;
  }

  static size_t onData(char* buffer, size_t size, size_t count, void* context) {
    auto* self = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    self->lastActivity_ = SteadyClock::now();
    // libcurl doesn't pass on the bodies of redirects it follows, so the first bytes here belong
    // to the final response and its head is delivered just before them.
    if (!self->responseDelivered_ && !self->deliverResponse()) return CURL_WRITEFUNC_ERROR;
    try {
      self->receiver_.didReceiveData(std::string_view(buffer, bytes));
    } catch (...) {
      self->receiverError_ = std::current_exception();
      return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
  }

  // libcurl also calls this when nothing has moved, so only a changed counter restarts the idle
  // clock. Any return value but 0 aborts the transfer.
  static int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* self = static_cast<Transfer*>(context);
    if (downloaded != self->downloaded_ || uploaded != self->uploaded_) {
      self->downloaded_ = downloaded;
      self->uploaded_ = uploaded;
      self->lastActivity_ = SteadyClock::now();
    }
    return self->token_.stop_requested() ? 1 : 0;
  }

  static inline const std::string kEmpty;

  const HTTPSessionConfiguration& configuration_;
  const HTTPRequest& request_;
  HTTPStreamReceiver& receiver_;
  const std::stop_token token_;
  std::chrono::milliseconds idleLimit_;
  CURL* easy_ = nullptr;
  char errorBuffer_[CURL_ERROR_SIZE];
  HTTPHeaders headers_;
  bool responseDelivered_ = false;
  bool receiverCancelled_ = false;
  std::exception_ptr receiverError_;
  // Written by the callbacks and read by the loop without a lock: the callbacks run inside
  // curl_multi_perform() on the same thread, and the stop callback touches only the multi handle.
  SteadyClock::time_point lastActivity_;
  curl_off_t downloaded_ = 0;
  curl_off_t uploaded_ = 0;
};

// Keeps the whole reply for send(), up to the request's limit.
class WholeBody final : public HTTPStreamReceiver {
 public:
  explicit WholeBody(std::optional<std::uint64_t> limit) : limit_(limit.value_or(UINT64_MAX)) {}

  Disposition didReceiveResponse(const HTTPResponseHead& head) override {
    response.head = head;
    if (auto length = headerValue(head.headers, "Content-Length")) {
      std::uint64_t expected = 0;
      const char* end = length->data() + length->size();
      // Only a value that is digits to its end counts, so "12a" is ignored. A number too large for
      // 64 bits leaves expected at 0; the limit is then enforced as data arrives.
      if (std::from_chars(length->data(), end, expected).ptr == end) {
        if (expected > limit_) tooLarge();
        // A reservation only: a wrong or huge length costs nothing beyond a sane cap.
        response.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected, 64u << 20)));
      }
    }
    return Disposition::allow;
  }
  void didReceiveData(std::string_view bytes) override {
    // The body never exceeds the limit, so the subtraction can't wrap, whereas adding the sizes
    // could. With a limit of 10 and 8 bytes held, 3 more are refused before any is appended.
    if (bytes.size() > limit_ - response.body.size()) tooLarge();
    response.body.append(bytes);
  }

  HTTPResponse response;

 private:
  [[noreturn]] void tooLarge() const {
    throw HTTPTransportError(HTTPTransportError::Kind::tooLarge,
                             "The reply is larger than " + std::to_string(limit_) + " bytes");
  }

  std::uint64_t limit_;
};

// Each call builds its own Transfer with fresh handles, so calls share nothing but the constant
// configuration, and no connection or cookie passes from one exchange to the next.
class CurlHTTPSession final : public HTTPSession {
 public:
  explicit CurlHTTPSession(const HTTPSessionConfiguration& configuration) : configuration_(configuration) {
    initialiseCurlOnce();
  }

  HTTPResponse send(const HTTPRequest& request, std::stop_token cancellation) override {
    WholeBody whole(request.maxBodyBytes);
    Transfer(configuration_, request, whole, std::move(cancellation)).run();
    return std::move(whole.response);
  }

  void stream(const HTTPRequest& request, HTTPStreamReceiver& receiver, std::stop_token cancellation) override {
    Transfer(configuration_, request, receiver, std::move(cancellation)).run();
  }

 private:
  const HTTPSessionConfiguration configuration_;
};

// Holds a pointer, not a copy: whoever installs a maker must keep it alive until it is replaced
// and no make() call is still using it.
std::atomic<const HTTPSession::Maker*> currentMaker{nullptr};

}  // namespace

// When a field occurs more than once, the first one wins.
std::optional<std::string> headerValue(const HTTPHeaders& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

// Without a resourceTimeout configure() sets no total limit, and only the idle limit ends a
// stalled exchange.
HTTPSessionConfiguration HTTPSessionConfiguration::ephemeralConfiguration(
    std::chrono::milliseconds requestTimeout, std::optional<std::chrono::milliseconds> resourceTimeout) {
  HTTPSessionConfiguration configuration;
  configuration.ephemeral = true;
  configuration.requestTimeout = requestTimeout;
  configuration.resourceTimeout = resourceTimeout;
  return configuration;
}

// Passes by any installed maker, so a maker can call this to get the real session without calling
// itself.
std::shared_ptr<HTTPSession> HTTPSession::makeSystem(const HTTPSessionConfiguration& configuration) {
  return std::make_shared<CurlHTTPSession>(configuration);
}

std::shared_ptr<HTTPSession> HTTPSession::make(const HTTPSessionConfiguration& configuration) {
  if (const Maker* maker = currentMaker.load()) return (*maker)(configuration);
  return makeSystem(configuration);
}

// Returns the maker that was installed before, so that the caller can put it back.
const HTTPSession::Maker* HTTPSession::setMaker(const Maker* maker) { return currentMaker.exchange(maker); }

// Installs the address of its own member, so the object must stay where it is while active. Nested
// scopes have to end in reverse order, each restoring the maker it found.
ScopedHTTPSessionMaker::ScopedHTTPSessionMaker(HTTPSession::Maker maker)
    : maker_(std::move(maker)), previous_(HTTPSession::setMaker(&maker_)) {}
ScopedHTTPSessionMaker::~ScopedHTTPSessionMaker() { HTTPSession::setMaker(previous_); }

}  // namespace vorn
