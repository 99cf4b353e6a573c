#pragma once
// A handle on one piece of work running on its own thread: the C++ form of an
// asynchronous task. Every running task is held in a handle, and the handle cancels it on
// stop, abort or replacement:
//   - cancel() requests a stop; the work sees it through Cancellation::currentToken(),
//     sleepFor() and AsyncStream::next(), and ends with CancellationError;
//   - assigning another Task to a handle cancels the previous work and waits for its
//     thread to end before taking over;
//   - destroying a handle cancels the work and waits for its thread to end, so no thread
//     outlives its handle.
// The work inherits the task-local values of the thread that started it (the meeting
// being worked on, see TaskLocals), but not its cancellation.
//
// Thread: a handle is used by one owner at a time; value() and wait() may be called from
// any thread, cancel() too.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Concurrency/TaskLocals.hpp"

namespace vorn {

template <class T = void>
class Task {
 public:
  // An empty handle: no work, nothing to cancel.
  Task() = default;

  // Starts `body` (callable with no arguments, returning T) on a new thread.
  template <class F>
    requires std::is_invocable_r_v<T, F&>
  explicit Task(F body) : state_(std::make_shared<State>()) {
    auto state = state_;
    Parking::taskStarting();
    try {
      thread_ =
          std::jthread([state, locals = TaskLocals::capture(), body = std::move(body)](std::stop_token token) mutable {
            Parking::TaskScope counted;
            ScopedStopToken cancellation(token);
            TaskLocals::Scope scope(locals);
            std::exception_ptr error;
            try {
              if constexpr (std::is_void_v<T>) {
                body();
              } else {
                state->result.emplace(body());
              }
            } catch (...) {
              error = std::current_exception();
            }
            std::lock_guard lock(state->mutex);
            state->error = error;
            state->finished = true;
            state->done.notify_all();
          });
    } catch (...) {
      Parking::taskStartFailed();
      throw;
    }
  }

  Task(Task&&) noexcept = default;
  // Cancels the held work and waits for its thread before taking over `other`'s.
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      thread_ = std::move(other.thread_);
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { reset(); }

  // Requests the work to stop. Returns at once; the work ends when it next looks.
  void cancel() {
    if (thread_.joinable()) thread_.request_stop();
  }

  // Cancels the work, waits for its thread to end and leaves the handle empty. Called from
  // the work's own thread (work that drops its own handle), it cannot wait for itself:
  // the thread then ends on its own once the work returns.
  void reset() {
    if (thread_.joinable()) {
      thread_.request_stop();
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    thread_ = std::jthread();
    state_.reset();
  }

  // Whether the handle holds work (running or finished).
  bool isEmpty() const { return !state_; }
  bool isCancelled() const { return thread_.joinable() && thread_.get_stop_token().stop_requested(); }
  bool isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Waits for the work to end. An empty handle returns at once.
  void wait() const {
    if (!state_) return;
    Parking::Scope park([state = state_] {
      std::lock_guard lock(state->mutex);
      return state->finished;
    });
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
  }

  // Waits for the work to end and returns its result, or rethrows what it threw
  // (CancellationError when it ended because it was cancelled). Call once for a
  // non-void T: the result is moved out. Precondition: the handle is not empty.
  T value() {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
  }

 private:
  struct Empty {};
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> result;
  };

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

template <class F>
Task(F) -> Task<std::invoke_result_t<F&>>;

}  // namespace vorn
