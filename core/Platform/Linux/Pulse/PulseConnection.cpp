#include "Platform/Linux/Pulse/PulseConnection.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace vorn::pulse {

namespace {

std::string textOf(const char* text) { return text ? std::string(text) : std::string(); }

std::string serverFromEnvironment() { return textOf(std::getenv("PULSE_SERVER")); }

}  // namespace

void Connection::contextStateChanged(pa_context* context, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  // The live context failing is the loss; a context still connecting fails its attempt.
  const pa_context_state_t state = pa_context_get_state(context);
  if (context == self->context_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
    self->state_.store(State::lost, std::memory_order_release);
  }
  self->signal();
}

PulseError::PulseError(const std::string& step, int code)
    : std::runtime_error(step + ": " + textOf(pa_strerror(code))), code_(code) {}

// Interruption

namespace {
thread_local Interruption* currentInterruption = nullptr;
}  // namespace

Interruption::Scope::Scope(Interruption& interruption) : previous_(currentInterruption) {
  currentInterruption = &interruption;
}

Interruption::Scope::~Scope() { currentInterruption = previous_; }

Interruption* Interruption::current() { return currentInterruption; }

void Interruption::interrupt() {
  std::vector<std::shared_ptr<pa_threaded_mainloop>> waiting;
  {
    std::lock_guard lock(mutex_);
    interrupted_.store(true, std::memory_order_release);
    waiting = waiting_;
  }
  std::sort(waiting.begin(), waiting.end());
  waiting.erase(std::unique(waiting.begin(), waiting.end()), waiting.end());
  // A waiter checks the flag with its loop's lock held and waits releasing it, so a wake
  // under that lock finds it either before its check or waiting. The waiter may have left
  // and its connection gone since the list was taken: the loops are held here, so waking
  // one whose connection stopped it only wakes nobody. (Waking under mutex_ instead would
  // take the loop's lock after mutex_, while a waiter takes mutex_ with its loop's held.)
  for (const auto& mainloop : waiting) {
    pa_threaded_mainloop_lock(mainloop.get());
    pa_threaded_mainloop_signal(mainloop.get(), 0);
    pa_threaded_mainloop_unlock(mainloop.get());
  }
}

bool Interruption::enter(Connection& connection) {
  std::lock_guard lock(mutex_);
  if (interrupted_.load(std::memory_order_acquire)) return false;
  waiting_.push_back(connection.loop_);
  return true;
}

void Interruption::leave(Connection& connection) {
  std::lock_guard lock(mutex_);
  const auto at = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const auto& mainloop) { return mainloop.get() == connection.mainloop_; });
  if (at != waiting_.end()) waiting_.erase(at);
}

// Waits on the main loop, lock held. A one-shot timer event of the main loop ends the wait
// on time.
bool Connection::waitOnLoop(Connection& connection, pa_context* context, const std::function<bool()>& done,
                            std::chrono::milliseconds timeout) {
  pa_threaded_mainloop* mainloop = connection.mainloop_;
  // The loop's own thread cannot wait for the loop.
  if (pa_threaded_mainloop_in_thread(mainloop)) return done();
  Interruption* interruption = Interruption::current();
  if (interruption && !interruption->enter(connection)) return done();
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
        auto* t = static_cast<Timer*>(userdata);
        t->fired = true;
        t->connection->signal();
      },
      &timer);
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    if (timer.fired || (interruption && interruption->interrupted())) break;
    if (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) break;
    pa_threaded_mainloop_wait(mainloop);
  }
  api->time_free(event);
  if (interruption) interruption->leave(connection);
  return result;
}

// Session

Connection::Session::Session(Connection& connection, pa_context* context)
    : connection_(&connection), context_(context) {}

Connection::Session::Session(Session&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), context_(other.context_) {}

Connection::Session::~Session() {
  if (connection_) pa_threaded_mainloop_unlock(connection_->mainloop_);
}

pa_threaded_mainloop* Connection::Session::mainloop() const { return connection_->mainloop_; }

bool Connection::Session::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return waitOnLoop(*connection_, context_, done, timeout);
}

bool Connection::Session::await(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (!operation) return false;
  // Operations started without a callback of their own wake the waiter through this one.
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* userdata) { static_cast<Connection*>(userdata)->signal(); }, connection_);
  bool finished = waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  // A cancelled operation never calls its callback, whose state lives on the caller's stack.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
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
  loop_.reset(mainloop_, &pa_threaded_mainloop_free);
  pa_threaded_mainloop_set_name(mainloop_, "vorn.pulse");
  if (pa_threaded_mainloop_start(mainloop_) < 0) {
    throw PulseError("cannot start the sound-server main loop", PA_ERR_INTERNAL);
  }
}

Connection::~Connection() {
  pa_threaded_mainloop_lock(mainloop_);
  dropContextLocked();
  pa_threaded_mainloop_unlock(mainloop_);
  // The loop is freed by whoever lets go of it last: here, or an interrupt() waking it.
  pa_threaded_mainloop_stop(mainloop_);
}

void Connection::signal() { pa_threaded_mainloop_signal(mainloop_, 0); }

void Connection::wake() {
  pa_threaded_mainloop_lock(mainloop_);
  pa_threaded_mainloop_signal(mainloop_, 0);
  pa_threaded_mainloop_unlock(mainloop_);
}

Connection::Session Connection::lock() {
  pa_threaded_mainloop_lock(mainloop_);
  Session session(*this, nullptr);
  if (!pa_threaded_mainloop_in_thread(mainloop_)) {
    if (connecting_) {
      // The attempt under way ends within its own timeout, counted from before we came.
      waitOnLoop(*this, nullptr, [this] { return !connecting_; }, 2 * kAnswerTimeout);
    } else {
      if (context_ && !contextUsableLocked()) dropContextLocked();
      if (!context_) connectLocked();
    }
  }
  session.context_ = context_;
  return session;
}

bool Connection::contextUsableLocked() const {
  return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY && connectedServer_ == serverFromEnvironment();
}

void Connection::dropContextLocked() {
  if (!context_) return;
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
}

void Connection::connectLocked() {
  connecting_ = true;
  // However the attempt ends, the threads that waited for it look at its outcome.
  struct Attempt {
    Connection& connection;
    ~Attempt() {
      connection.connecting_ = false;
      connection.signal();
    }
  } attempt{*this};
  pa_proplist* properties = pa_proplist_new();
  pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, applicationName_.c_str());
  pa_context* context =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainloop_), applicationName_.c_str(), properties);
  pa_proplist_free(properties);
  if (!context) {
    lastError_ = PA_ERR_INTERNAL;
    return;
  }
  const std::string server = serverFromEnvironment();
  pa_context_set_state_callback(context, &Connection::contextStateChanged, this);
  if (state_.load() != State::disconnected) state_.store(State::reconnecting, std::memory_order_release);
  // No autospawn: a server that is not running stays not running; we are not its owner.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    lastError_ = pa_context_errno(context);
    if (state_.load() == State::reconnecting) state_.store(State::lost, std::memory_order_release);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    return;
  }
  bool ready = waitOnLoop(
      *this, context, [&] { return pa_context_get_state(context) == PA_CONTEXT_READY; }, kAnswerTimeout);
  if (!ready) {
    int error = pa_context_errno(context);
    lastError_ = PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) || error == PA_OK ? PA_ERR_TIMEOUT : error;
    if (state_.load() == State::reconnecting) state_.store(State::lost, std::memory_order_release);
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    return;
  }
  context_ = context;
  connectedServer_ = server;
  lastError_ = 0;
  state_.store(State::connected, std::memory_order_release);
  // Subscribers keep their interest across a reconnection; they learn of no change in
  // between (a server that went away took its objects with it).
  pa_context_set_subscribe_callback(context_, &Connection::dispatchEvent, this);
  if (!subscribers_.empty()) {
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

bool Connection::isConnected() { return lock().context() != nullptr; }

// Subscriptions

pa_subscription_mask_t Connection::subscribedMaskLocked() const {
  unsigned mask = PA_SUBSCRIPTION_MASK_NULL;
  for (const auto& [key, subscriber] : subscribers_) mask |= subscriber.mask;
  return static_cast<pa_subscription_mask_t>(mask);
}

void Connection::dispatchEvent(pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  const unsigned facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  for (const auto& [key, subscriber] : self->subscribers_) {
    if (subscriber.mask & (1u << facility)) subscriber.onEvent(event, index);
  }
}

std::unique_ptr<Connection::Subscription> Connection::subscribe(pa_subscription_mask_t mask, EventCallback onEvent) {
  Session session = lock();
  if (!session.context()) throw PulseError("cannot reach the sound server", lastError_);
  const std::uint64_t key = nextSubscriberKey_++;
  subscribers_.emplace(key, Subscriber{mask, std::move(onEvent)});
  if (!session.await(pa_context_subscribe(session.context(), subscribedMaskLocked(), nullptr, nullptr))) {
    subscribers_.erase(key);
    throw PulseError("cannot follow the sound server's changes", PA_ERR_TIMEOUT);
  }
  return std::unique_ptr<Subscription>(new Subscription(*this, key));
}

Connection::Subscription::~Subscription() {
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

}  // namespace vorn::pulse
