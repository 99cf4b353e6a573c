/*
 * Runs an httplib server on a listener thread with a pool of workers and answers each request from
 * a script. A request is recorded and counted as in flight, given a reply from the queue, the
 * responder or a 404, held at its gate or delay, and then sent by a provider that makes the body
 * piece by piece. Tests and held replies wait on one condition variable, so a change to the
 * requests, the in-flight count, the gates or the stop flag is followed by a notify. Stopping sets
 * the flag first, because workers must leave their holds before the listener can be joined.
 */
#include "support/LoopbackHTTPServer.hpp"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorn::testing {

namespace {

// The four-iterator std::equal compares lengths too, so "Range" does not match "Ranges".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Passing a negative char to tolower is undefined, hence the cast for bytes above 0x7F.
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The library reports the peer's and its own address among the header fields.
bool isPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// The whole text must be one unsigned decimal number: "12x" stops early, "-5" and "" do not parse,
// and a value over 64 bits reports an error; all give none.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// "bytes=a-" or "bytes=a-b": the first and last byte asked for (last: none to the end).
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> singleRange(std::string_view value) {
  // Anything but a single range with a first byte gives none, and serve() then sends the reply
  // whole. That covers "bytes=-5" (no first number) and "bytes=0-1,4-5" (the text after the first
  // dash is not a number).
  if (!value.starts_with("bytes=")) return std::nullopt;
  value.remove_prefix(6);
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = number(value.substr(0, dash));
  if (!first) return std::nullopt;
  if (dash + 1 == value.size()) return std::make_pair(*first, std::optional<std::uint64_t>());
  auto last = number(value.substr(dash + 1));
  if (!last || *last < *first) return std::nullopt;
  return std::make_pair(*first, last);
}

// A key and a self-signed certificate for 127.0.0.1, valid from an hour ago for a day:
// its own authority, so a client that trusts it for the test verifies the server fully
// (chain and address) as it would any other.
struct TLSIdentity {
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertificateFree> certificate;
  std::string pem;

  // Each step runs only if those before it succeeded, and a failure anywhere leaves `pem` empty,
  // which is tested once at the end. The smart pointers free the key and certificate even when the
  // constructor throws.
  TLSIdentity() : key(EVP_EC_gen("P-256")), certificate(X509_new()) {
    X509* cert = certificate.get();
    // Version value 2 means X.509 v3, the version that allows the extensions added below.
    bool made = key && cert && X509_set_version(cert, 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(cert), -3600) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
                X509_set_pubkey(cert, key.get()) == 1 &&
                X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0) == 1 &&
                X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate because it signs itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    // Clients check an IP address against the alternative names, so the common name alone would
    // not do; CA:TRUE lets the certificate act as its own authority.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* extension = made ? X509V3_EXT_conf_nid(nullptr, &context, nid, value) : nullptr;
      made = extension && X509_add_ext(cert, extension, -1) == 1;
      // X509_add_ext stores a copy, so this one is freed whether or not it was added; null is
      // accepted.
      X509_EXTENSION_free(extension);
    }
    // Signing comes last because the signature covers every field and extension set above.
    made = made && X509_sign(cert, key.get(), EVP_sha256()) > 0;
    BIO* out = made ? BIO_new(BIO_s_mem()) : nullptr;
    if (out && PEM_write_bio_X509(out, cert) == 1) {
      char* bytes = nullptr;
      // `bytes` points into the BIO's own buffer, so the text is copied before BIO_free.
      const long length = BIO_get_mem_data(out, &bytes);
      pem.assign(bytes, static_cast<std::size_t>(length));
    }
    BIO_free(out);
    if (pem.empty()) throw std::runtime_error("LoopbackHTTPServer: cannot make a TLS certificate");
  }
};

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

// Generated bodies repeat this many pseudo-random bytes (a prime, so no power-of-two
// offset lines up with the repetition), copied out in runs: gigabytes go out fast.
constexpr std::size_t kPatternLength = 1048573;

// Built once, by the first caller; initialisation of a local static is thread-safe, so workers may
// race to it.
const std::string& patternBlock() {
  static const std::string block = [] {
    std::string bytes(kPatternLength, '\0');
    // A fixed start gives the same bytes in every run. It must not be zero, as the shifts and xors
    // would then yield zero for ever.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (char& byte : bytes) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<char>(x >> 56);
    }
    return bytes;
  }();
  return block;
}

ReplyBody ReplyBody::pattern(std::uint64_t size, std::uint32_t seed) {
  ReplyBody body;
  body.generatedSize_ = size;
  // The shift stays below kPatternLength: seed 1 gives 7919, seed 133 gives 1053227 - 1048573 =
  // 4654. Widening first keeps the product from overflowing 32 bits.
  body.shift_ = (static_cast<std::uint64_t>(seed) * 7919) % kPatternLength;
  return body;
}

// The caller keeps offset + count within size(), as slice() and serve() do; the pattern branch
// does not look at the size.
void ReplyBody::copy(std::uint64_t offset, char* out, std::size_t count) const {
  if (held_) {
    held_->copy(out, count, offset);
    return;
  }
  const std::string& block = patternBlock();
  std::size_t at = static_cast<std::size_t>((offset + shift_) % kPatternLength);
  while (count > 0) {
    // A run ends at the end of the block and the next starts at 0: with no shift, 10 bytes from
    // offset 1048570 are copied as 3 and then 7.
    const std::size_t run = std::min(count, kPatternLength - at);
    std::memcpy(out, block.data() + at, run);
    out += run;
    count -= run;
    at = 0;
  }
}

std::string ReplyBody::slice(std::uint64_t offset, std::uint64_t count) const {
  if (offset >= size()) return {};
  // Comparing with size() - offset avoids adding offset to the default count of UINT64_MAX, which
  // would overflow. For a 10-byte body, slice(4) gives 6 bytes.
  std::string out(static_cast<std::size_t>(std::min(count, size() - offset)), '\0');
  copy(offset, out.data(), out.size());
  return out;
}

ScriptedReply ScriptedReply::json(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string contentType) {
  ScriptedReply reply;
  reply.status = status;
  reply.contentType = std::move(contentType);
  reply.body = std::move(body);
  return reply;
}

ScriptedReply ScriptedReply::file(ReplyBody body) {
  ScriptedReply reply;
  reply.contentType = "application/octet-stream";
  reply.body = std::move(body);
  // The status stays 200 here; serve() turns it into 206 or 416 when a range is asked for.
  reply.honoursRange = true;
  return reply;
}

ScriptedReply ScriptedReply::redirect(int status, std::string location) {
  ScriptedReply reply;
  reply.status = status;
  reply.contentType.clear();
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// Being nested, it can reach the server's private members.
struct LoopbackHTTPServer::Handler {
  // Runs on a worker thread, so shared state is touched only under mutex_ or through methods that
  // lock it.
  static void serve(LoopbackHTTPServer& self, const httplib::Request& request, httplib::Response& response) {
    ReceivedRequest received;
    received.method = request.method;
    const std::string_view target = request.target;
    // "/v1/models?limit=2" splits into path "/v1/models" and query "limit=2"; without a "?" the
    // whole target is the path.
    const std::size_t question = target.find('?');
    received.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) received.query = std::string(target.substr(question + 1));
    for (const auto& [name, value] : request.headers) {
      if (!isPseudoHeader(name)) received.headers.emplace_back(name, value);
    }
    received.body = request.body;
    {
      // Recording and counting happen under one lock, so a test that sees the request also sees it
      // in flight. Both come before the reply is chosen, so waitForRequests() can return while the
      // reply is still held at a gate.
      std::lock_guard lock(self.mutex_);
      self.requests_.push_back(received);
      self.peakInFlight_ = std::max(self.peakInFlight_, ++self.inFlight_);
    }
    self.changed_.notify_all();
    // The reply ends, however it ends, when the library lets the response go.
    response.content_provider_resource_releaser_ = [&self](bool) { self.finishOne(); };

    ScriptedReply reply = self.choose(received);
    if (!reply.gate.empty()) {
      // holdUntil() evaluates the condition with mutex_ held, so openGates_ can be read here
      // without locking again. The result is ignored: the reply goes ahead after a stop or a
      // timeout too.
      self.holdUntil([&] { return self.openGates_.count(reply.gate) > 0; }, kLongestHold);
    }
    // A condition that is never true makes this a sleep that stop() can interrupt.
    if (reply.delay.count() > 0) self.holdUntil([] { return false; }, reply.delay);

    // `begin` and `length` mark the part of the body to send, the whole of it unless a range
    // narrows it.
    std::uint64_t begin = 0;
    std::uint64_t length = reply.body.size();
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (auto range = reply.honoursRange ? received.header("Range") : std::nullopt) {
      if (auto asked = singleRange(*range)) {
        const std::uint64_t size = reply.body.size();
        // An empty body always lands here, so size - 1 below cannot wrap.
        if (asked->first >= size) {
          response.status = 416;
          response.set_header("Content-Range", "bytes */" + std::to_string(size));
          length = 0;
        } else {
          begin = asked->first;
          // For a body of 1000 bytes, "bytes=900-2000" is cut to last = 999 and length = 100,
          // reported as "bytes 900-999/1000".
          const std::uint64_t last = std::min(asked->second.value_or(size - 1), size - 1);
          length = last - begin + 1;
          response.status = 206;
          response.set_header("Content-Range", "bytes " + std::to_string(begin) + "-" + std::to_string(last) + "/" +
                                                   std::to_string(size));
        }
      }
    }

    // With no provider set, the releaser stays on the response and still runs when the library
    // destroys it.
    if (length == 0 && !reply.chunked) {
      if (!reply.contentType.empty()) response.set_header("Content-Type", reply.contentType);
      return;
    }
    // The setters below overwrite this field with their own argument. Unless it is taken out and
    // handed back, finishOne() would not run and the in-flight count would never fall.
    auto releaser = std::move(response.content_provider_resource_releaser_);
    // The library calls this after serve() has returned, so the reply is captured by value.
    // `offset` counts from the start of the part being sent, as do cutAfter and stallAfter;
    // returning false makes the library drop the connection.
    auto piece = [&self, reply, begin, length](std::size_t offset, httplib::DataSink& sink) -> bool {
      if (reply.cutAfter && offset >= *reply.cutAfter) return false;
      if (reply.stallAfter && offset >= *reply.stallAfter) {
        self.holdUntil([] { return false; }, kLongestHold);
        return false;
      }
      // Ends a chunked body, whose length the library does not know.
      if (offset >= length) {
        sink.done();
        return true;
      }
      // At least one byte is sent, so a pieceBytes of 0 still makes progress.
      std::uint64_t count = std::min<std::uint64_t>(std::max<std::size_t>(reply.pieceBytes, 1), length - offset);
      // Pieces are trimmed to end exactly at the limit: with 262144-byte pieces and cutAfter
      // 300000, a longer body goes out as 262144 and 37856 bytes, and the next call cuts it.
      if (reply.cutAfter) count = std::min(count, *reply.cutAfter - offset);
      if (reply.stallAfter) count = std::min(count, *reply.stallAfter - offset);
      std::string bytes(static_cast<std::size_t>(count), '\0');
      reply.body.copy(begin + offset, bytes.data(), bytes.size());
      if (!sink.write(bytes.data(), bytes.size())) return false;
      // There is no pause after the last piece; a stop during a pause drops the reply.
      if (reply.pause.count() > 0 && offset + count < length) {
        return self.holdUntil([] { return false; }, reply.pause);
      }
      return true;
    };
    const std::string contentType = reply.contentType;
    if (reply.chunked) {
      response.set_chunked_content_provider(contentType, piece, std::move(releaser));
    } else {
      response.set_content_provider(
          static_cast<std::size_t>(length), contentType,
          [piece](std::size_t offset, std::size_t, httplib::DataSink& sink) { return piece(offset, sink); },
          std::move(releaser));
    }
  }
};

LoopbackHTTPServer::LoopbackHTTPServer(Transport transport) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  if (transport == Transport::tls) {
    const TLSIdentity identity;
    // The server's context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>(identity.certificate.get(), identity.key.get());
    if (!server->is_valid()) throw std::runtime_error("LoopbackHTTPServer: cannot set up TLS");
    server_ = std::move(server);
    scheme_ = "https";
    certificatePEM_ = identity.pem;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // The library takes ownership of the pool. A held reply keeps its worker, so kWorkers held
  // replies leave none for further requests.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // One request per connection, so an idle client connection does not occupy a worker.
  server_->set_keep_alive_max_count(1);
  // The library would cut bodies to a requested range by itself, even under a scripted
  // 200; ranges are this server's to honour or ignore.
  server_->set_pre_routing_handler([](const httplib::Request& request, httplib::Response&) {
    // Only the parsed ranges are cleared; the Range field stays in the headers, where serve()
    // reads it.
    const_cast<httplib::Request&>(request).ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handler::serve(*this, request, response);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  // Binding before the thread starts makes the port known to url() and lets a failure throw from
  // the constructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("LoopbackHTTPServer: cannot bind 127.0.0.1");
  // The wait that follows ensures that a stop() right after construction finds a running listener.
  listener_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

LoopbackHTTPServer::~LoopbackHTTPServer() { stop(); }

void LoopbackHTTPServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Once joined, the thread is no longer joinable, so a second call, such as the destructor's
  // after an explicit stop(), does nothing here.
  if (listener_.joinable()) {
    server_->stop();
    listener_.join();
  }
}

std::string LoopbackHTTPServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackHTTPServer::enqueue(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void LoopbackHTTPServer::respond(std::function<ScriptedReply(const ReceivedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void LoopbackHTTPServer::open(const std::string& gate) {
  {
    std::lock_guard lock(mutex_);
    // Gates are not closed again: a name stays in the set for the server's lifetime.
    openGates_.insert(gate);
  }
  changed_.notify_all();
}

ScriptedReply LoopbackHTTPServer::choose(const ReceivedRequest& request) {
  std::function<ScriptedReply(const ReceivedRequest&)> responder;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      ScriptedReply reply = std::move(queue_.front());
      queue_.pop_front();
      return reply;
    }
    // The responder is copied out and called without the lock, so it may use the server's own
    // methods, which lock mutex_, and a slow one blocks nobody. Several workers may therefore run
    // it at once.
    responder = responder_;
  }
  if (responder) return responder(request);
  return ScriptedReply::text(404, "no reply scripted for " + request.method + " " + request.path);
}

bool LoopbackHTTPServer::holdUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::min<std::chrono::milliseconds>(limit, kLongestHold),
                    [&] { return stopping_ || done(); });
  // Running out of time counts as true, just as a met condition does; only a stop gives false.
  return !stopping_;
}

void LoopbackHTTPServer::finishOne() {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  changed_.notify_all();
}

std::vector<ReceivedRequest> LoopbackHTTPServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t LoopbackHTTPServer::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool LoopbackHTTPServer::waitForRequests(std::size_t count, std::chrono::seconds guard) const {
  std::unique_lock lock(mutex_);
  // Counts every request since the server was made, not since this call.
  return changed_.wait_for(lock, guard, [&] { return requests_.size() >= count; });
}

std::size_t LoopbackHTTPServer::inFlight() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

std::size_t LoopbackHTTPServer::peakInFlight() const {
  std::lock_guard lock(mutex_);
  return peakInFlight_;
}

bool LoopbackHTTPServer::waitUntilNoneInFlight(std::chrono::seconds guard) const {
  std::unique_lock lock(mutex_);
  // Returns at once if no request has arrived yet, so a test waits for its requests first.
  return changed_.wait_for(lock, guard, [&] { return inFlight_ == 0; });
}

}  // namespace vorn::testing
