#pragma once
// The process's connection to the sound server over the PulseAudio client library (which
// also reaches PipeWire's PulseAudio service). Every Linux backend that needs the server
// shares one: audio-process detection lists the streams, capture records the microphone,
// playback plays and reads the default sink. A system-audio tap records on connections of
// its own: a server hands a client's recordings over through one queue, and PipeWire's
// would let them hold one another back.
//
// One pa_threaded_mainloop runs the library's callbacks on its own thread; every call into
// the library from any other thread is made with the main-loop lock held (Session, or the
// typed queries, which take it themselves). A query that the server does not answer within
// one second gives an empty answer. When the server has gone away (or PULSE_SERVER now
// names another one), the next call connects again; a failed connection is retried at the
// next call, never in the background.
//
// Thread: any thread, except the main loop's own: code running in a libpulse callback
// (which holds the lock already) must not call the connection, only signal() it.
//
// The typed queries are in PulseIntrospection.cpp, the streams in PulseStream.hpp.

#include <pulse/pulseaudio.h>

#include "Platform/Linux/Pulse/PulseIntrospection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::pulse {

// How long a connection attempt or a query may take before it counts as unanswered.
inline constexpr std::chrono::milliseconds kAnswerTimeout{1000};

// A failure of the server or of the library, with the library's error code (PA_ERR_*).
class PulseError : public std::runtime_error {
 public:
  PulseError(const std::string& step, int code);
  int code() const { return code_; }

 private:
  int code_;
};

class Stream;
class Connection;

// Ends the waits of some threads on the sound server at once. A thread within a Scope of
// an interruption that has been interrupted stops waiting for an answer, a connection or
// a stream (the wait reports that nothing came, as after its timeout), and every later
// wait of it ends at once. For work whose owner must not wait behind questions to a server
// that no longer answers (a tap's look at the streams, when the recording stops).
//
// interrupt() wakes the connections the scoped threads wait on at that moment. A
// connection may go as soon as its thread's wait has ended, whatever an interrupt() is
// doing meanwhile: the interruption holds on to the main loop it wakes, not the
// connection. Any thread; not a libpulse callback.
class Interruption {
 public:
  Interruption() = default;
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  void interrupt();
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }

  // The calling thread's waits follow `interruption` until the scope ends.
  class Scope {
   public:
    explicit Scope(Interruption& interruption);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Interruption* previous_;
  };

 private:
  friend class Connection;
  static Interruption* current();
  // A wait on `connection` begins (false: interrupted already, do not wait) and ends.
  bool enter(Connection& connection);
  void leave(Connection& connection);

  std::atomic<bool> interrupted_{false};
  std::mutex mutex_;
  // The main loop of each wait under way, one entry per wait.
  std::vector<std::shared_ptr<pa_threaded_mainloop>> waiting_;
};

class Connection {
 public:
  // Interest in the server's change events (new, changed and removed objects). The
  // callback runs on the main loop's thread with its lock held: it must not block and must
  // not call the connection. Destroying the subscription ends the calls; no call is under
  // way once the destructor has returned. The interest survives a reconnection.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class Connection;
    Subscription(Connection& connection, std::uint64_t key) : connection_(connection), key_(key) {}
    Connection& connection_;
    std::uint64_t key_;
  };
  using EventCallback = std::function<void(pa_subscription_event_type_t event, std::uint32_t index)>;

  // The main-loop lock, held for the session's lifetime, with the connected context.
  // Obtained from Connection::lock(); used on the thread that made it.
  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;

    // The connected context; null when no server answered (see Connection::lastError()).
    pa_context* context() const { return context_; }
    pa_threaded_mainloop* mainloop() const;

    // Waits, releasing the lock meanwhile, until `done()` holds, `timeout` passes or the
    // connection fails. `done` is evaluated with the lock held; the callbacks that make it
    // true call Connection::signal(). True when `done()` held.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout = kAnswerTimeout);
    // Waits for `operation` to finish, cancelling it when it does not within `timeout`;
    // takes over the reference. True when it finished. A null operation is false.
    bool await(pa_operation* operation, std::chrono::milliseconds timeout = kAnswerTimeout);

   private:
    friend class Connection;
    friend class Stream;
    Session(Connection& connection, pa_context* context);
    Connection* connection_;
    pa_context* context_;
  };

  // The process-wide connection, made on first use and never torn down.
  static Connection& shared();

  // A separate connection: a recording that must not wait behind others, tests and tools.
  // `applicationName` is what the server shows.
  explicit Connection(std::string applicationName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the main-loop lock, connecting first when there is no live connection. Threads
  // that call it at once connect once: those that come while a connection attempt is
  // under way wait for it and share its outcome.
  Session lock();
  // Wakes the threads waiting in a session. For libpulse callbacks (lock held).
  void signal();
  // The same from any other thread, taking the lock for it.
  void wake();

  // The library's error code of the last failed connection attempt (PA_ERR_ACCESS when the
  // server refused us, PA_ERR_CONNECTIONREFUSED when nothing listens), 0 after a success.
  int lastError();
  // Whether a server answers now (connecting when needed).
  bool isConnected();

  // Where the connection stands: never connected yet; connected; lost (the server went
  // away, or the last try to reach it again failed); reconnecting (a call is trying now).
  // A lost connection is tried again by the next call, whoever makes it: the capture
  // engine's new recorders do so with back-off while a recording runs. Any thread, also a
  // callback's; without the lock.
  enum class State { disconnected, connected, lost, reconnecting };
  State state() const { return state_.load(std::memory_order_acquire); }

  // Typed queries; empty (or none) when no server answers within the timeout.
  std::optional<ServerInfo> serverInfo();
  std::vector<SinkInfo> sinks();
  std::vector<SourceInfo> sources();
  std::optional<SinkInfo> sink(const std::string& name);
  std::optional<SourceInfo> source(const std::string& name);
  std::vector<SourceOutputInfo> sourceOutputs();
  std::vector<SinkInputInfo> sinkInputs();
  std::vector<ClientInfo> clients();
  // The sink inputs, or none with the library's error code in `error` when no server
  // answered within `timeout` (a refused connection gives PA_ERR_ACCESS, an unanswered
  // query PA_ERR_TIMEOUT).
  std::optional<std::vector<SinkInputInfo>> sinkInputs(int& error, std::chrono::milliseconds timeout = kAnswerTimeout);
  // The clients, or none with the library's error code in `error`, as sinkInputs(error).
  std::optional<std::vector<ClientInfo>> clients(int& error);

  // Calls `onEvent` for every change event of the facilities in `mask` (e.g.
  // PA_SUBSCRIPTION_MASK_SINK_INPUT) from the moment this returns. Throws PulseError when
  // no server answers or the server does not confirm the interest within the timeout.
  std::unique_ptr<Subscription> subscribe(pa_subscription_mask_t mask, EventCallback onEvent);

 private:
  friend class Interruption;
  // Waits, lock held, until `done` holds, `timeout` passes, `context` (when given) fails
  // or the calling thread's interruption (if any) is interrupted.
  static bool waitOnLoop(Connection& connection, pa_context* context, const std::function<bool()>& done,
                         std::chrono::milliseconds timeout);
  static void contextStateChanged(pa_context* context, void* userdata);
  void connectLocked();
  void dropContextLocked();
  bool contextUsableLocked() const;
  pa_subscription_mask_t subscribedMaskLocked() const;
  static void dispatchEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                            void* userdata);

  struct Subscriber {
    pa_subscription_mask_t mask;
    EventCallback onEvent;
  };

  friend class Stream;
  std::string applicationName_;
  // The main loop, owned with any interrupt() that is waking it at the moment: that may
  // outlive the connection by the wake.
  std::shared_ptr<pa_threaded_mainloop> loop_;
  pa_threaded_mainloop* mainloop_ = nullptr;  // loop_'s
  pa_context* context_ = nullptr;
  // A thread is connecting (the lock released while it waits for the server): another
  // that needs the connection meanwhile waits for that attempt and takes its outcome,
  // rather than connecting a second time.
  bool connecting_ = false;
  std::string connectedServer_;  // PULSE_SERVER when the context was made
  int lastError_ = 0;
  std::atomic<State> state_{State::disconnected};
  std::map<std::uint64_t, Subscriber> subscribers_;  // guarded by the main-loop lock
  std::uint64_t nextSubscriberKey_ = 0;
};

}  // namespace vorn::pulse
