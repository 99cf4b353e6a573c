#pragma once
// An asynchronous sequence: a closable channel from any number of producers to one
// consumer. The producers hold the Continuation (copyable); the consumer owns the
// AsyncStream and calls next() until it returns none.
//
//   auto [levels, continuation] = AsyncStream<CaptureLevels>::make();
//   continuation.yield(value);      // any thread
//   continuation.finish();          // the consumer's next() returns none once drained
//   while (auto value = levels.next()) { ... }
//
// The stream terminates once: when a producer finishes it, when the consumer drops it, or
// when the consumer's work is cancelled while it waits in next(). Termination runs the
// onTermination callback exactly once (so a producer can stop its source) and makes
// every later yield() a no-op that returns false.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn {

// How many values a stream keeps for a consumer that has not asked for them yet. When the
// buffer is full a new value pushes out the oldest one.
struct StreamBuffering {
  std::size_t limit = std::numeric_limits<std::size_t>::max();

  static StreamBuffering unbounded() { return {}; }
  static StreamBuffering newest(std::size_t count) { return {count}; }
};

namespace detail {

template <class T>
struct StreamState {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::deque<T> buffer;
  std::size_t limit;
  int waiters = 0;
  bool terminated = false;
  std::function<void()> onTermination;

  explicit StreamState(std::size_t limit) : limit(limit) {}

  // Marks the stream terminated; returns the callback to run outside the lock, if any.
  std::function<void()> terminateLocked() {
    if (terminated) return {};
    terminated = true;
    changed.notify_all();
    return std::exchange(onTermination, nullptr);
  }
};

}  // namespace detail

template <class T>
class AsyncStream {
 public:
  // The producer side. Copies share the one stream.
  class Continuation {
   public:
    // Hands a value to the consumer. Returns false, dropping the value, once the stream has
    // terminated. A limit of 0 keeps nothing: the value is dropped unless the consumer waits.
    bool yield(T value) const {
      std::lock_guard lock(state_->mutex);
      if (state_->terminated) return false;
      if (state_->limit == 0 && state_->waiters == 0) return true;
      if (state_->limit > 0 && state_->buffer.size() >= state_->limit) state_->buffer.pop_front();
      state_->buffer.push_back(std::move(value));
      state_->changed.notify_all();
      return true;
    }

    // Ends the stream: the consumer receives what is buffered, then none.
    void finish() const {
      std::function<void()> callback;
      {
        std::lock_guard lock(state_->mutex);
        callback = state_->terminateLocked();
      }
      if (callback) callback();
    }

    bool isTerminated() const {
      std::lock_guard lock(state_->mutex);
      return state_->terminated;
    }

    // Runs `callback` once when the stream terminates (at once if it already has). It runs
    // on the thread that terminates the stream, without any lock of the stream held.
    void onTermination(std::function<void()> callback) const {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->terminated) {
          state_->onTermination = std::move(callback);
          return;
        }
      }
      callback();
    }

   private:
    friend class AsyncStream;
    explicit Continuation(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::StreamState<T>> state_;
  };

  struct Pair;

  // A new stream and the continuation that feeds it.
  static Pair make(StreamBuffering buffering = StreamBuffering::unbounded()) {
    auto state = std::make_shared<detail::StreamState<T>>(buffering.limit);
    return Pair{AsyncStream(state), Continuation(state)};
  }

  // A stream that has already finished: the first next() returns none.
  static AsyncStream finished() {
    auto state = std::make_shared<detail::StreamState<T>>(0);
    state->terminated = true;
    return AsyncStream(state);
  }

  AsyncStream(AsyncStream&&) noexcept = default;
  AsyncStream& operator=(AsyncStream&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  AsyncStream(const AsyncStream&) = delete;
  AsyncStream& operator=(const AsyncStream&) = delete;
  ~AsyncStream() { release(); }

  // Waits for the next value. Returns none when the stream has finished and every buffered
  // value has been taken, or when the calling work is cancelled (which terminates the
  // stream). Call from the one consumer.
  std::optional<T> next() {
    std::stop_token token = Cancellation::currentToken();
    std::function<void()> callback;
    Parking::Scope park([state = state_, token] {
      std::lock_guard lock(state->mutex);
      return !state->buffer.empty() || state->terminated || token.stop_requested();
    });
    {
      std::unique_lock lock(state_->mutex);
      bool ready = false;
      if (!token.stop_requested()) {
        ++state_->waiters;
        ready = state_->changed.wait(lock, token, [&] { return !state_->buffer.empty() || state_->terminated; });
        --state_->waiters;
      }
      park.wake();
      if (ready && !state_->buffer.empty()) {
        std::optional<T> value(std::move(state_->buffer.front()));
        state_->buffer.pop_front();
        return value;
      }
      if (!ready) callback = state_->terminateLocked();  // the consumer was cancelled
      state_->buffer.clear();
    }
    if (callback) callback();
    return std::nullopt;
  }

 private:
  explicit AsyncStream(std::shared_ptr<detail::StreamState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::function<void()> callback;
    {
      std::lock_guard lock(state_->mutex);
      callback = state_->terminateLocked();
      state_->buffer.clear();
    }
    if (callback) callback();
    state_.reset();
  }

  std::shared_ptr<detail::StreamState<T>> state_;
};

template <class T>
struct AsyncStream<T>::Pair {
  AsyncStream<T> stream;
  Continuation continuation;
};

}  // namespace vorn
