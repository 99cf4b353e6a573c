#pragma once
// A handle on work running on its own thread that the handle does not own: the form of
// an unstructured task whose holder may go away while the work goes on.
//   - cancel() requests a stop, which the work sees as Task's does (Cancellation::check(),
//     sleepFor(), AsyncStream::next()) and ends with CancellationError;
//   - dropping, replacing or destroying the handle neither cancels nor waits: the work
//     runs to its end, and a cancelled handle keeps referring to its work until replaced;
//   - value() and wait() wait for the end from any thread.
// Work that outlives the object that started it must hold that object weakly and check it
// again after every wait. Like Task, the work inherits the task-local values of the
// thread that starts it (the meeting being worked on) but not its cancellation, and it
// counts as a task for Parking::waitUntilIdle(), the hook through which tests wait until
// every such work is parked or done.
//
// Thread: a handle is used by one owner at a time; cancel(), wait() and value() may be
// called from any thread.

#include <condition_variable>
#include <exception>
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
class DetachedTask {
 public:
  // An empty handle: no work, nothing to cancel.
  DetachedTask() = default;

  // Starts `body` (callable with no arguments, returning T) on a new thread.
  template <class F>
    requires std::is_invocable_r_v<T, F&>
  explicit DetachedTask(F body) : state_(std::make_shared<State>()) {
    auto state = state_;
    Parking::taskStarting();
    try {
      std::thread([state, locals = TaskLocals::capture(), work = std::optional<F>(std::move(body))]() mutable {
        Parking::TaskScope counted;
        {
          ScopedStopToken cancellation(state->stop.get_token());
          TaskLocals::Scope scope(locals);
          std::exception_ptr error;
          try {
            if constexpr (std::is_void_v<T>) {
              (*work)();
            } else {
              state->result.emplace((*work)());
            }
          } catch (...) {
            error = std::current_exception();
          }
          // The body (and what it captured) goes before the end is announced, so a waiter
          // that then tears down what the body referred to finds nothing left using it.
          work.reset();
          std::lock_guard lock(state->mutex);
          state->error = error;
          state->finished = true;
          state->done.notify_all();
        }
      }).detach();
    } catch (...) {
      Parking::taskStartFailed();
      throw;
    }
  }

  // Requests the work to stop. Returns at once; the work ends when it next looks.
  void cancel() const {
    if (state_) state_->stop.request_stop();
  }

  bool isEmpty() const { return !state_; }
  bool isCancelled() const { return state_ && state_->stop.stop_requested(); }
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
  // (CancellationError when it ended because it was cancelled). Call once for a non-void
  // T: the result is moved out. Precondition: the handle is not empty.
  T value() const {
    wait();
    if (state_->error) std::rethrow_exception(state_->error);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->result);
  }

  // Lets go of the work without cancelling it.
  void reset() { state_.reset(); }

  // Whether two handles refer to the same work; two empty handles do.
  friend bool operator==(const DetachedTask& a, const DetachedTask& b) { return a.state_ == b.state_; }

 private:
  struct Empty {};
  struct State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> result;
  };

  std::shared_ptr<State> state_;
};

template <class F>
DetachedTask(F) -> DetachedTask<std::invoke_result_t<F&>>;

}  // namespace vorn
