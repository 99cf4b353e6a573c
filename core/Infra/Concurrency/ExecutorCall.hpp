#pragma once
// Running one step on an executor (the main thread, usually) from background work and
// waiting for its result: how a task touches state that a store confines to the main
// thread.
//
//   bool saved = callOn(SerialExecutor::main(), [&] { return store->apply(result); });
//
// Called on the executor's own thread, the step runs at once. Otherwise it is posted and
// the caller waits, parked (see Parking), until it has run; the step's exception is
// rethrown to the caller. When the calling work is cancelled before the step has run, the
// wait ends at once with CancellationError and the step, still queued, runs later with
// nobody waiting: write steps that are sound on their own.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/SerialExecutor.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn {

template <class F>
auto callOn(SerialExecutor& executor, F step) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (executor.isCurrent()) return step();
  Cancellation::check();

  struct Empty {};
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, Empty, R>> result;
  };
  auto shared = std::make_shared<Shared>();
  executor.post([shared, step = std::move(step)]() mutable {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, Empty, R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        step();
        result.emplace();
      } else {
        result.emplace(step());
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->error = error;
    shared->result = std::move(result);
    shared->finished = true;
    shared->done.notify_all();
  });

  std::stop_token token = Cancellation::currentToken();
  {
    Parking::Scope park([shared, token] {
      std::lock_guard lock(shared->mutex);
      return shared->finished || token.stop_requested();
    });
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait(lock, token, [&] { return shared->finished; })) throw CancellationError();
  }
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<R>) return std::move(*shared->result);
}

}  // namespace vorn

namespace vorn {

// callOn() for a step that must run although the calling work may be cancelled (the step
// that records how cancelled work ended, say): the wait ignores cancellation and ends when
// the step has run.
template <class F>
auto callOnEvenIfCancelled(SerialExecutor& executor, F step) -> std::invoke_result_t<F&> {
  ScopedStopToken uncancelled{std::stop_token{}};
  return callOn(executor, std::move(step));
}

}  // namespace vorn
