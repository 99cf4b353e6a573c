/*
 * Keeps one connection to the PulseAudio server on a threaded main loop, and offers blocking
 * queries, change subscriptions and float audio streams on top of it. Callers take the loop's lock
 * through a Session, start an asynchronous library call and sleep in await() or waitFor(); the
 * library's callbacks run on the loop thread, fill an answer and signal the sleeper. Context,
 * subscriber table, last error and streams are shared under that single lock. lock() also connects
 * or reconnects when needed, except on the loop thread, which cannot wait for itself. Connection
 * must outlive the streams and subscriptions made from it, since their destructors take its lock.
 */
#include "Platform/Linux/PulseConnection.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vorn::pulse {

namespace {

// The library hands out null for absent text, and std::string must not be built from null, so null
// becomes empty text here.
std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

// Read afresh on each call, so that a changed variable is noticed by contextUsableLocked() while
// the program runs.
std::string serverFromEnvironment() { return textOf(std::getenv("PULSE_SERVER")); }

// A template because sink ports and source ports are distinct library types with the same field
// names. A device without an active port passes null and yields none.
std::optional<PortInfo> portOf(const auto* port) {
  if (!port) return std::nullopt;
  return PortInfo{.name = textOf(port->name),
                  .description = textOf(port->description),
                  .type = port->type,
                  .available = port->available};
}

// The library marks "no such object" with the reserved index PA_INVALID_INDEX. It becomes none
// here, so callers cannot mistake it for a real index: a source that monitors no sink gets an
// empty monitorOfSink.
std::optional<std::uint32_t> indexOrNone(std::uint32_t index) {
  if (index == PA_INVALID_INDEX) return std::nullopt;
  return index;
}

// This and the converters below copy all text and properties, because the raw structure belongs to
// the library and is valid only during the callback that delivers it.
SinkInfo sinkOf(const pa_sink_info& raw) {
  return SinkInfo{.index = raw.index,
                  .name = textOf(raw.name),
                  .description = textOf(raw.description),
                  .monitorSourceName = textOf(raw.monitor_source_name),
                  .sampleRate = raw.sample_spec.rate,
                  .channels = raw.sample_spec.channels,
                  .activePort = portOf(raw.active_port),
                  .properties = propertiesOf(raw.proplist)};
}

SourceInfo sourceOf(const pa_source_info& raw) {
  return SourceInfo{.index = raw.index,
                    .name = textOf(raw.name),
                    .description = textOf(raw.description),
                    .sampleRate = raw.sample_spec.rate,
                    .channels = raw.sample_spec.channels,
                    .monitorOfSink = indexOrNone(raw.monitor_of_sink),
                    .activePort = portOf(raw.active_port),
                    .properties = propertiesOf(raw.proplist)};
}

// The client index is optional, as a stream need not belong to a client, while the source index is
// passed on as it comes.
SourceOutputInfo sourceOutputOf(const pa_source_output_info& raw) {
  return SourceOutputInfo{.index = raw.index,
                          .client = indexOrNone(raw.client),
                          .source = raw.source,
                          .name = textOf(raw.name),
                          .corked = raw.corked != 0,
                          .properties = propertiesOf(raw.proplist)};
}

SinkInputInfo sinkInputOf(const pa_sink_input_info& raw) {
  return SinkInputInfo{.index = raw.index,
                       .client = indexOrNone(raw.client),
                       .sink = raw.sink,
                       .name = textOf(raw.name),
                       .corked = raw.corked != 0,
                       .properties = propertiesOf(raw.proplist)};
}

ClientInfo clientOf(const pa_client_info& raw) {
  return ClientInfo{.index = raw.index, .name = textOf(raw.name), .properties = propertiesOf(raw.proplist)};
}

// The answer of one introspection call: its entries, complete once the library has
// reported the end of the list (eol > 0) or a failure (eol < 0).
template <class Raw, class Info>
struct ListAnswer {
  // Needed by the static callback, which has only the userdata pointer to find whom to wake.
  Connection* connection;
  // Turns the library's entry into an owned copy while the callback still runs.
  Info (*convert)(const Raw&);
  std::vector<Info> items;
  bool finished = false;

  // Called on the loop thread once per entry with eol at 0, then once more with a nonzero eol. A
  // list of two sinks therefore makes three calls, and only the third signals the waiting thread.
  static void callback(pa_context*, const Raw* raw, int eol, void* userdata) {
    auto* answer = static_cast<ListAnswer*>(userdata);
    if (eol != 0) {
      answer->finished = true;
      answer->connection->signal();
      return;
    }
    if (raw) answer->items.push_back(answer->convert(*raw));
  }
};

// Runs one introspection call; none when no server answered, with the library's error
// code in `error` when asked for.
template <class Raw, class Info, class Start>
std::optional<std::vector<Info>> ask(Connection& connection, Info (*convert)(const Raw&), Start start,
                                     int* error = nullptr) {
  {
    // The inner scope ends the session, and with it the lock, before lastError() below takes the
    // lock itself.
    Connection::Session session = connection.lock();
    if (session.context()) {
      ListAnswer<Raw, Info> answer{&connection, convert, {}, false};
      // True means the operation ran to its end, not that entries were found: a lookup the server
      // rejects also ends here, with an empty list.
      if (session.await(start(session.context(), &ListAnswer<Raw, Info>::callback, &answer))) {
        return std::move(answer.items);
      }
      if (error) {
        // A wait that ran out of time leaves no error in the context, so PA_OK is reported as
        // PA_ERR_TIMEOUT; otherwise the caller would read a failed call as success.
        const int code = pa_context_errno(session.context());
        *error = code == PA_OK ? PA_ERR_TIMEOUT : code;
      }
      return std::nullopt;
    }
  }
  // Without a context there is nothing to ask for an error code, so the reason kept by the last
  // failed connection attempt is given.
  if (error) *error = connection.lastError();
  return std::nullopt;
}

// Wakes waitOnLoop(), which then reads the new state itself; the callback carries no result.
void contextStateChanged(pa_context*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }

// Waits on the main loop, lock held, until `done` holds, `timeout` passes or `context`
// (when given) fails. A one-shot timer event of the main loop ends the wait on time.
bool waitOnLoop(Connection& connection, pa_threaded_mainloop* mainloop, pa_context* context,
                const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  // The loop's own thread cannot wait for the loop.
  if (pa_threaded_mainloop_in_thread(mainloop)) return done();
  // Lives on this stack frame, which is sound because the event pointing to it is freed before the
  // function returns.
  struct Timer {
    Connection* connection;
    bool fired = false;
  } timer{&connection};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop);
  timeval when{};
  pa_gettimeofday(&when);
  pa_timeval_add(&when, static_cast<pa_usec_t>(std::chrono::microseconds(timeout).count()));
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
        // Runs on the loop thread. The flag is set before the signal, so the woken waiter finds it
        // and stops.
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        t->connection->signal();
      },
      &timer);
  bool result = false;
  // One signal wakes waiters for unrelated reasons, such as another thread's answer, so the
  // conditions are tested again after each wake.
  for (;;) {
    // Tested before the timer and the context, so an answer that arrives together with the
    // deadline or a disconnection still counts.
    if (done()) {
      result = true;
      break;
    }
    if (timer.fired) break;
    if (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) break;
    // Releases the lock while asleep and takes it back before returning. The loop thread can only
    // run callbacks in that gap, and other threads may change shared state in it too.
    pa_threaded_mainloop_wait(mainloop);
  }
  // Freed on each way out of the loop; a timer left behind would later write to a stack frame that
  // is gone.
  api->time_free(event);
  return result;
}

}  // namespace

// The message joins the failed step with the library's text for the code, and the code is kept
// apart so that callers can tell failures from one another.
PulseError::PulseError(const std::string& step, int code)
    : std::runtime_error(step + ": " + textOf(pa_strerror(code))), code_(code) {}

// Copies the text properties into an owned map. A value the library cannot give as text comes back
// null and is left out, and a null list gives an empty map.
Properties propertiesOf(const pa_proplist* list) {
  Properties properties;
  if (!list) return properties;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) properties.emplace(key, value);
  }
  return properties;
}

// Session

Connection::Session::Session(Connection& connection, pa_context* context)
    : connection_(&connection), context_(context) {}

// Clearing the source's connection hands over the duty to unlock. If both sessions kept it, the
// lock would be released twice.
Connection::Session::Session(Session&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), context_(other.context_) {}

// A session stands for one lock taken earlier and gives it back here; a moved-from session has
// nothing to release.
Connection::Session::~Session() {
  if (connection_) pa_threaded_mainloop_unlock(connection_->mainloop_);
}

pa_threaded_mainloop* Connection::Session::mainloop() const { return connection_->mainloop_; }

// Returns whether `done` held, so false covers both a timeout and a failed context. On the loop
// thread `done` is tested once, without waiting.
bool Connection::Session::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitOnLoop(*connection_, connection_->mainloop_, context_, done, timeout);
}

// Takes over the caller's reference to the operation and releases it. A null operation, which is
// how the library reports a request it could not start, counts as failure. On the loop thread a
// request still running is cancelled at once and gives false, so callbacks cannot use this for
// answers.
bool Connection::Session::await(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (!operation) return false;
  // Operations started without a callback of their own wake the waiter through this one.
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }, connection_);
  // Leaving the running state covers cancellation as well, as when the context breaks, hence the
  // separate test for PA_OPERATION_DONE below.
  bool finished = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  // A cancelled operation never calls its callback, whose state lives on the caller's stack.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  // Detached before the reference is dropped, as the library may hold its own reference and change
  // the state later.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

// Connection

Connection& Connection::shared() {
  // Never destroyed: backends held by other static objects may still use it at exit.
  static Connection* instance = new Connection("vorn");
  return *instance;
}

Connection::Connection(std::string applicationName) : applicationName_(std::move(applicationName)) {
  mainloop_ = pa_threaded_mainloop_new();
  if (!mainloop_) throw PulseError("cannot make the sound-server main loop", PA_ERR_INTERNAL);
  pa_threaded_mainloop_set_name(mainloop_, "vorn.pulse");
  // A constructor that throws gets no destructor call, so the loop must be freed here by hand.
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    pa_threaded_mainloop_free(mainloop_);
    throw PulseError("cannot start the sound-server main loop", PA_ERR_INTERNAL);
  }
}

// The context goes first, under the lock, as the loop thread may be using it. The lock is then
// released before stopping, because stop joins the loop thread, which needs the lock to finish.
Connection::~Connection() {
  pa_threaded_mainloop_lock(mainloop_);
  dropContextLocked();
  pa_threaded_mainloop_unlock(mainloop_);
  pa_threaded_mainloop_stop(mainloop_);
  pa_threaded_mainloop_free(mainloop_);
}

// Wakes all threads waiting on the loop. The 0 means that the signalling callback does not wait
// for them to take notice.
void Connection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

// Gives back a held lock with a usable context, or a null one when no server answered, which
// callers must test for. Since it may connect, it can block for up to kAnswerTimeout.
Connection::Session Connection::lock() {
  pa_threaded_mainloop_lock(mainloop_);
  // Made right after locking, so the lock is given back even if a step below throws.
  Session session(*this, nullptr);
  // Connecting needs the loop thread to run, so on that thread the existing context is handed out
  // as it is, ready or not.
  if (!pa_threaded_mainloop_in_thread(mainloop_)) {
    if (context_ && !contextUsableLocked()) dropContextLocked();
    if (!context_) connectLocked();
  }
  // Filled in last, because the steps above may have replaced the context.
  session.context_ = context_;
  return session;
}

// A ready context is still refused when PULSE_SERVER has changed since it was connected. The next
// lock() then drops it and connects to the newly named server.
bool Connection::contextUsableLocked() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY && connectedServer_ == serverFromEnvironment();
}

// The callbacks are removed before disconnecting, so that the disconnection itself does not call
// back into this object. Streams opened on the context end with it and must be opened again by
// their owners.
void Connection::dropContextLocked() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

// Reports through members: on success context_ is set and lastError_ is 0, on failure context_
// stays null and lastError_ tells why. Called with the lock held, off the loop thread.
void Connection::connectLocked() {
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName_.c_str());
  pa_context* context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), applicationName_.c_str(), properties);
  pa_proplist_free(properties);
  if (!context) {
    lastError_ = PA_ERR_INTERNAL;
    return;
  }
  // Remembered as it stood for this attempt and stored only on success, for contextUsableLocked()
  // to compare with later.
  const std::string server = serverFromEnvironment();
  pa_context_set_state_callback(context, &contextStateChanged, this);
  // No autospawn: a server that is not running stays not running; we are not its owner.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    // Read before the context is released, since the code is kept inside it.
    lastError_ = pa_context_errno(context);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    return;
  }
  // The context is passed in so that a refused connection ends the wait at once instead of using
  // up the whole timeout.
  bool ready = waitOnLoop(
      *this, mainloop_, context, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, kAnswerTimeout);
  if (!ready) {
    int error = pa_context_errno(context);
    // A context still in a good state was merely slow, so the error is a timeout whatever code it
    // holds. A refused connection has left the good states and keeps its own code, unless that
    // code is PA_OK.
    lastError_ = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || error == PA_OK ? PA_ERR_TIMEOUT : error;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    return;
  }
  // Published only once ready, so a failed attempt leaves no half-open context behind for others
  // to pick up.
  context_ = context;
  connectedServer_ = server;
  lastError_ = 0;
  // Subscribers keep their interest across a reconnection; they learn of no change in
  // between (a server that went away took its objects with it).
  pa_context_set_subscribe_callback(context_, &Connection::dispatchEvent, this);
  if (!subscribers_.empty()) {
    // The new context knows nothing of earlier interest, so the union of masks is sent again. The
    // answer is not awaited, and dropping the reference does not cancel the request.
    if (pa_operation* operation = pa_context_subscribe(context_, subscribedMaskLocked(), nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
}

int Connection::lastError() {
  pa_threaded_mainloop_lock(mainloop_);
  int error = lastError_;
  pa_threaded_mainloop_unlock(mainloop_);
  return error;
}

// More than a look at the state: off the loop thread, lock() tries to connect first, so this may
// block and may itself bring the connection up.
bool Connection::isConnected() { return lock().context() != nullptr; }

std::optional<ServerInfo> Connection::serverInfo() {
  struct Answer {
    Connection* connection;
    std::optional<ServerInfo> info;
  } answer{this, std::nullopt};
  Session session = lock();
  if (!session.context()) return std::nullopt;
  pa_operation* operation = pa_context_get_server_info(
      session.context(),
      [](pa_context*, const pa_server_info* raw, void* userdata) {
        auto* a = static_cast<Answer*>(userdata);
        // Null when the server reports a failure. The operation still completes, so `info` stays
        // empty and the caller gets none.
        if (raw) {
          a->info = ServerInfo{.serverName = textOf(raw->server_name),
                               .serverVersion = textOf(raw->server_version),
                               .defaultSinkName = textOf(raw->default_sink_name),
                               .defaultSourceName = textOf(raw->default_source_name),
                               .sampleRate = raw->sample_spec.rate,
                               .channels = raw->sample_spec.channels};
        }
        a->connection->signal();
      },
      &answer);
  // The callback writes to `answer` on this stack, so nothing returns before await() has seen the
  // operation finished or cancelled.
  if (!session.await(operation)) return std::nullopt;
  return answer.info;
}

// An unreachable server and a server without sinks both give an empty list, and the other plain
// list queries below work the same way.
std::vector<SinkInfo> Connection::sinks() {
  return ask<pa_sink_info>(*this, &sinkOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SinkInfo>{});
}

std::vector<SourceInfo> Connection::sources() {
  return ask<pa_source_info>(*this, &sourceOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SourceInfo>{});
}

std::optional<SinkInfo> Connection::sink(const std::string& name) {
  auto found = ask<pa_sink_info>(*this, &sinkOf, [&](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_info_by_name(c, name.c_str(), callback, userdata);
  });
  // A name the server does not know ends the list without an entry, so an empty answer means not
  // found, just as no answer does.
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::optional<SourceInfo> Connection::source(const std::string& name) {
  auto found = ask<pa_source_info>(*this, &sourceOf, [&](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_info_by_name(c, name.c_str(), callback, userdata);
  });
  if (!found || found->empty()) return std::nullopt;
  return std::move(found->front());
}

std::vector<SourceOutputInfo> Connection::sourceOutputs() {
  return ask<pa_source_output_info>(*this, &sourceOutputOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_source_output_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SourceOutputInfo>{});
}

std::vector<SinkInputInfo> Connection::sinkInputs() {
  return ask<pa_sink_input_info>(*this, &sinkInputOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_sink_input_info_list(c, callback, userdata);
  })
      .value_or(std::vector<SinkInputInfo>{});
}

std::vector<ClientInfo> Connection::clients() {
  return ask<pa_client_info>(*this, &clientOf, [](pa_context* c, auto callback, void* userdata) {
    return pa_context_get_client_info_list(c, callback, userdata);
  })
      .value_or(std::vector<ClientInfo>{});
}

// Tells apart what the plain overload merges: an empty list with `error` at 0 means that nothing
// is playing, while none with a nonzero `error` means that the question failed.
std::optional<std::vector<SinkInputInfo>> Connection::sinkInputs(int& error) {
  error = 0;
  return ask<pa_sink_input_info>(
      *this, &sinkInputOf,
      [](pa_context* c, auto callback, void* userdata) { return pa_context_get_sink_input_info_list(c, callback, userdata); },
      &error);
}

// Subscriptions

pa_subscription_mask_t Connection::subscribedMaskLocked() const {
  unsigned mask = PA_SUBSCRIPTION_MASK_NULL;
  for (const auto& [key, subscriber] : subscribers_) mask |= subscriber.mask;
  return static_cast<pa_subscription_mask_t>(mask);
}

// Runs on the loop thread with the lock held. The table is being walked here, so onEvent must not
// destroy its own subscription, and it cannot wait for a query's answer.
void Connection::dispatchEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  for (const auto& [key, subscriber] : self->subscribers_) {
    // The event carries the facility as a number and the mask as bits. A sink-input event has
    // facility 2, and 1 << 2 is 4, the value of PA_SUBSCRIPTION_MASK_SINK_INPUT.
    if (subscriber.mask & (1u << facility)) subscriber.onEvent(event, index);
  }
}

std::unique_ptr<Connection::Subscription> Connection::subscribe(pa_subscription_mask_t mask, EventCallback onEvent) {
  Session session = lock();
  if (!session.context()) throw PulseError("cannot reach the sound server", lastError_);
  const std::uint64_t key = nextSubscriberKey_++;
  // Entered before the request is sent, so that subscribedMaskLocked() includes it and an event
  // arriving during the wait already finds its subscriber.
  subscribers_.emplace(key, Subscriber{mask, std::move(onEvent)});
  if (!session.await(pa_context_subscribe(session.context(), subscribedMaskLocked(), nullptr, nullptr))) {
    // Undone, since the caller gets no Subscription whose destructor could remove the entry.
    subscribers_.erase(key);
    throw PulseError("cannot follow the sound server's changes", PA_ERR_TIMEOUT);
  }
  return std::unique_ptr<Subscription>(new Subscription(*this, key));
}

Connection::Subscription::~Subscription() {
  // Takes the raw lock instead of Connection::lock(), which might open a new connection just to
  // end a subscription. On another thread it also waits out a running dispatch, so onEvent is not
  // called after this returns.
  pa_threaded_mainloop_lock(connection_.mainloop_);
  connection_.subscribers_.erase(key_);
  // Narrowing the server's interest only saves it work: nobody waits for the answer.
  if (connection_.context_ && pa_context_get_state(connection_.context_) == PA_CONTEXT_READY) {
    if (pa_operation* operation =
            pa_context_subscribe(connection_.context_, connection_.subscribedMaskLocked(), nullptr, nullptr)) {
      pa_operation_unref(operation);
    }
  }
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

// Stream

struct Stream::Callbacks {
  // The library keeps the address of this object as userdata, so it lives on the heap: moving the
  // unique_ptr from connect() into the Stream leaves the address unchanged.
  Connection* connection;
  ReadCallback onRead;
  WriteCallback onWrite;
  // Bytes per frame over all channels: stereo floats take 2 × 4 = 8.
  std::size_t frameBytes;

  static void stateChanged(pa_stream*, void* userdata) { static_cast<Callbacks*>(userdata)->connection->signal(); }

  static std::optional<std::chrono::microseconds> latencyOf(pa_stream* stream) {
    pa_usec_t usec = 0;
    int negative = 0;
    // Fails as long as no timing has come from the server, which gives none rather than a
    // misleading zero.
    if (pa_stream_get_latency(stream, &usec, &negative) < 0) return std::nullopt;
    // The library reports size and sign apart. A negative latency is reported as 0, so callers do
    // not compute a moment in the future from it.
    return std::chrono::microseconds(negative ? 0 : static_cast<std::int64_t>(usec));
  }

  // Runs on the loop thread with the lock held, so a slow onRead holds up every other user of the
  // connection. The samples are valid only until the drop below, and onRead must copy what it
  // wants to keep.
  static void readable(pa_stream* stream, std::size_t, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    // One call may cover several fragments, so they are taken one by one until the queue is empty.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means that the queue is empty, and then there is nothing to drop. A hole
      // differs: its data is null but its size is not.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (data lost by the server) carries no samples.
      if (data && self->onRead) {
        // With stereo floats, 4096 bytes become 4096 / 8 = 512 frames. The latency is read anew
        // for each fragment, before the drop moves the read position.
        self->onRead(static_cast<const float*>(data), bytes / self->frameBytes, latencyOf(stream));
      }
      // Holes are dropped too; otherwise the next peek would return the same one and the loop
      // would not end.
      pa_stream_drop(stream);
    }
  }

  static void writable(pa_stream* stream, std::size_t requested, void* userdata) {
    auto* self = static_cast<Callbacks*>(userdata);
    if (!self->onWrite) {
      // Written by a thread of the owner's, waiting in waitWritable().
      self->connection->signal();
      return;
    }
    // The library may lend less memory than was requested, so filling goes on until less than one
    // frame is missing. If 9600 bytes are requested at 8 bytes a frame and onWrite fills 512
    // frames, 4096 are written and 5504 remain.
    while (requested >= self->frameBytes) {
      void* data = nullptr;
      std::size_t bytes = requested;
      if (pa_stream_begin_write(stream, &data, &bytes) < 0 || !data || bytes < self->frameBytes) return;
      std::size_t frames = self->onWrite ? self->onWrite(static_cast<float*>(data), bytes / self->frameBytes) : 0;
      // No frames means that the producer has nothing now. The lent memory must be given back
      // before leaving, as it was not written.
      if (frames == 0) {
        pa_stream_cancel_write(stream);
        return;
      }
      pa_stream_write(stream, data, frames * self->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
      // The count is unsigned, so the min keeps the subtraction from wrapping to a huge request.
      requested -= std::min(requested, frames * self->frameBytes);
    }
  }
};

Stream::Stream(Connection& connection, pa_stream* stream, std::unique_ptr<Callbacks> callbacks)
    : connection_(connection), stream_(stream), callbacks_(std::move(callbacks)) {}

std::unique_ptr<Stream> Stream::record(Connection& connection, const Options& options, ReadCallback onRead) {
  return connect(connection, options, true, std::move(onRead), nullptr);
}

std::unique_ptr<Stream> Stream::playback(Connection& connection, const Options& options, WriteCallback onWrite) {
  return connect(connection, options, false, nullptr, std::move(onWrite));
}

// Opens either kind of stream and returns once the server has it ready, or throws PulseError after
// undoing its work. It waits on the loop, so it must not be called from a callback on the loop
// thread.
std::unique_ptr<Stream> Stream::connect(Connection& connection, const Options& options, bool recording,
                                        ReadCallback onRead, WriteCallback onWrite) {
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, options.sampleRate, options.channels};
  // Checked before the connection is touched, so a zero rate or channel count fails without
  // contacting a server.
  if (!pa_sample_spec_valid(&spec)) throw PulseError("cannot open an audio stream", PA_ERR_INVALID);

  Connection::Session session = connection.lock();
  if (!session.context()) throw PulseError("cannot reach the sound server", connection.lastError_);

  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_MEDIA_NAME, options.name.c_str());
  for (const auto& [key, value] : options.properties) pa_proplist_sets(properties, key.c_str(), value.c_str());
  pa_stream* stream = pa_stream_new_with_proplist(session.context(), options.name.c_str(), &spec, nullptr, properties);
  pa_proplist_free(properties);
  if (!stream) throw PulseError("cannot open an audio stream", pa_context_errno(session.context()));

  auto callbacks = std::make_unique<Callbacks>(
      Callbacks{&connection, std::move(onRead), std::move(onWrite), pa_frame_size(&spec)});
  pa_stream_set_state_callback(stream, &Callbacks::stateChanged, callbacks.get());
  if (recording) {
    pa_stream_set_read_callback(stream, &Callbacks::readable, callbacks.get());
  } else {
    pa_stream_set_write_callback(stream, &Callbacks::writable, callbacks.get());
  }

  // Shared by the failure paths below. The callbacks are detached first, because the throw that
  // follows destroys the object they point to.
  auto release = [&] {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  };

  // The frame count becomes bytes for the server: 1024 frames of stereo floats are 1024 × 8 =
  // 8192.
  const std::uint32_t fragmentBytes = options.fragmentFrames * static_cast<std::uint32_t>(pa_frame_size(&spec));
  pa_buffer_attr attributes{};
  // The value -1 leaves a field to the server. Only the one that sets the latency of this
  // direction is given: tlength for playback, fragsize for recording.
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = recording ? static_cast<std::uint32_t>(-1) : fragmentBytes;
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = recording ? fragmentBytes : static_cast<std::uint32_t>(-1);
  // A recording starts corked until the server's first timing has arrived, so that every
  // buffer it delivers can say when it was captured.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE |
                                              (options.startCorked || recording ? PA_STREAM_START_CORKED : 0));
  // Null lets the server choose its default device.
  const char* device = options.device ? options.device->c_str() : nullptr;
  int status;
  if (recording) {
    // Limits the recording to what one playback stream plays; the library accepts this only before
    // the stream is connected.
    if (options.monitorSinkInput && pa_stream_set_monitor_stream(stream, *options.monitorSinkInput) < 0) {
      // Read before release(), whose disconnection could overwrite the context's error.
      int error = pa_context_errno(session.context());
      release();
      throw PulseError("cannot monitor the playback stream", error);
    }
    status = pa_stream_connect_record(stream, device, &attributes, flags);
  } else {
    status = pa_stream_connect_playback(stream, device, &attributes, flags, nullptr, nullptr);
  }
  if (status < 0) {
    int error = pa_context_errno(session.context());
    release();
    throw PulseError("cannot open an audio stream", error);
  }
  // Failure ends the wait as well, so a refused stream is reported at once; the state test below
  // tells the two outcomes apart.
  bool ready = session.waitFor([&] {
    pa_stream_state_t state = pa_stream_get_state(stream);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!ready || pa_stream_get_state(stream) != PA_STREAM_READY) {
    // If the wait ended because the stream failed, the context holds the reason; if the wait
    // itself gave up, a timeout is reported.
    int error = ready ? pa_context_errno(session.context()) : PA_ERR_TIMEOUT;
    release();
    throw PulseError("cannot open an audio stream", error == PA_OK ? PA_ERR_UNKNOWN : error);
  }
  if (recording) {
    session.await(pa_stream_update_timing_info(stream, nullptr, nullptr));
    // With startCorked set the stream stays silent until its owner calls cork(false).
    if (!options.startCorked) session.await(pa_stream_cork(stream, 0, nullptr, nullptr));
  }
  return std::unique_ptr<Stream>(new Stream(connection, stream, std::move(callbacks)));
}

// Once the lock is held no callback is running on another thread, and once they are cleared none
// will start. Only then may the callbacks_ member be destroyed, which happens after this body.
Stream::~Stream() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

// The server's number for this stream: it matches SinkInputInfo::index for playback and
// SourceOutputInfo::index for recording.
std::uint32_t Stream::index() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  std::uint32_t index = pa_stream_get_index(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return index;
}

// Good means being created or ready, so a stream that was ended in an orderly way counts as failed
// too.
bool Stream::hasFailed() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  bool failed = !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return failed;
}

bool Stream::cork(bool corked) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  // Adopts the lock taken above and releases it on return, as in the methods below. It carries the
  // stream's own context, not the connection's current one, which a reconnection may have
  // replaced.
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  bool done = false;
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    done = session.await(pa_stream_cork(stream_, corked ? 1 : 0, nullptr, nullptr));
  }
  return done;
}

std::optional<std::chrono::microseconds> Stream::latency() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  auto value = Callbacks::latencyOf(stream_);
  pa_threaded_mainloop_unlock(connection_.mainloop_);
  return value;
}

// Returns the whole frames that can be written now, or 0 after a timeout or on a stream that is
// not ready. It suits streams opened without onWrite, for which Callbacks::writable() signals this
// wait.
std::size_t Stream::waitWritable(std::chrono::milliseconds timeout) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  auto writable = [&]() -> std::size_t {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return 0;
    const std::size_t bytes = pa_stream_writable_size(stream_);
    // The library reports an error as the largest size_t value. Divided by the frame size it would
    // look like vast free space, so it becomes 0.
    return bytes == static_cast<std::size_t>(-1) ? 0 : bytes / callbacks_->frameBytes;
  };
  if (writable() == 0 && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
    session.waitFor([&] { return writable() > 0 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); }, timeout);
  }
  // Measured again, because the wait may also have ended through a timeout or a failure.
  return writable();
}

void Stream::write(const float* samples, std::size_t frames) {
  if (frames == 0) return;
  pa_threaded_mainloop_lock(connection_.mainloop_);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
    // With no free function given, the library copies the samples, so the caller may reuse its
    // buffer at once. On a stream that is not ready they are dropped silently.
    pa_stream_write(stream_, samples, frames * callbacks_->frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
  }
  pa_threaded_mainloop_unlock(connection_.mainloop_);
}

bool Stream::flush() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  // Until fresh timing arrives the library's idea of what is queued is stale, and so is
  // every latency read from it.
  return session.await(pa_stream_flush(stream_, nullptr, nullptr)) &&
         session.await(pa_stream_update_timing_info(stream_, nullptr, nullptr));
}

// Starts playback of what is queued without waiting for the prebuffer to fill, which a sound
// shorter than the prebuffer needs.
bool Stream::trigger() {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  return session.await(pa_stream_trigger(stream_, nullptr, nullptr));
}

// Waits until the queued audio has been played, so the timeout should exceed its length: 48000
// frames at 48 kHz need a full second. On timeout the request is cancelled and the result is
// false.
bool Stream::drain(std::chrono::milliseconds timeout) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  return session.await(pa_stream_drain(stream_, nullptr, nullptr), timeout);
}

// For playback streams only, as the stream's index is passed to the server as a sink input's. The
// server does the scaling, so samples already queued are affected too.
bool Stream::setVolume(double linear) {
  pa_threaded_mainloop_lock(connection_.mainloop_);
  Connection::Session session(connection_, pa_stream_get_context(stream_));
  if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
  pa_cvolume volume;
  // Sets all channels alike, with input limited to 0 to 1. The library's volume scale is cubic: a
  // linear 0.125 has the cube root 0.5 and becomes half of PA_VOLUME_NORM.
  pa_cvolume_set(&volume, spec->channels, pa_sw_volume_from_linear(std::clamp(linear, 0.0, 1.0)));
  return session.await(
      pa_context_set_sink_input_volume(session.context(), pa_stream_get_index(stream_), &volume, nullptr, nullptr));
}

}  // namespace vorn::pulse
