#pragma once
// A serial executor: runs posted jobs one at a time, in order, on whichever thread drives
// it. The main thread of the application is one (SerialExecutor::main()); stores confine
// their state to it and background work posts its results there.
//
// Driving it:
//   - the host's main loop calls run(stopToken), which waits for jobs and runs them;
//   - tests call drain(), which runs every job that is due, including jobs those jobs
//     post, and returns when none is left. Delayed jobs fall due on the executor's clock,
//     so a test advances a FakeClock and drains again: no test waits for real time.
//
// post() and postAfter() may be called from any thread; drain() and run() from one thread
// at a time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <atomic>
#include <deque>
#include <map>
#include <utility>

#include "Platform/Clock.hpp"

namespace vorn {

// A handle on a delayed job. cancel() keeps the job from running if it has not started;
// dropping the handle does not cancel. Safe to use from any thread.
class ScheduledJob {
 public:
  ScheduledJob() = default;
  void cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool isCancelled() const { return cancelled_ && cancelled_->load(); }

 private:
  friend class SerialExecutor;
  explicit ScheduledJob(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

class SerialExecutor {
 public:
  using Job = std::function<void()>;

  // `clock` is the clock delayed jobs fall due on; none means ContinuousClock::current(),
  // read at each use. A given clock must outlive the executor.
  explicit SerialExecutor(const ContinuousClock* clock = nullptr) : clock_(clock) {}
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // The application's main-thread executor; it lives as long as the process.
  static SerialExecutor& main();

  // Queues `job` to run after every job already queued.
  void post(Job job);
  // Queues `job` to run once `delay` has passed on the clock. Jobs that fall due at the
  // same instant run in the order they were posted.
  ScheduledJob postAfter(std::chrono::nanoseconds delay, Job job);

  // Runs due jobs until none is left; returns how many ran. A job that throws ends the
  // drain with its exception (the job is gone; the rest stay queued), except
  // CancellationError, which is dropped as the normal end of cancelled work.
  std::size_t drain();
  // Runs jobs as they fall due until `token` is stopped. Made for the real clock: with a
  // fake one, delayed jobs are noticed within a one-second slice of real time.
  void run(std::stop_token token);

  // Whether the calling thread is running one of this executor's jobs right now.
  bool isCurrent() const;
  // The number of queued jobs that have not been cancelled, due or not.
  std::size_t pendingCount() const;

 private:
  struct Delayed {
    Job job;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  using DelayedKey = std::pair<ClockInstant, std::uint64_t>;

  const ContinuousClock& clock() const { return clock_ ? *clock_ : ContinuousClock::current(); }
  // Takes the next job to run, moving due delayed jobs to the ready queue; none when idle.
  Job takeDueLocked();
  bool wakeNeededLocked();
  bool postArrives(std::uint64_t seen, std::chrono::nanoseconds awake, const std::stop_token& token) const;
  void runJob(Job& job);

  const ContinuousClock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<Job> ready_;
  std::map<DelayedKey, Delayed> delayed_;
  std::uint64_t sequence_ = 0;
  std::atomic<std::uint64_t> posts_ = 0;  // changed under the lock; read without it while awake
  bool sleeping_ = false;  // run() waits for a post
  bool woken_ = false;     // and a post has already woken it
};

}  // namespace vorn
