#include "Infra/Concurrency/SerialExecutor.hpp"

#include <algorithm>
#include <thread>

#include "Infra/Concurrency/CancellationError.hpp"

namespace vorn {

namespace {
thread_local const SerialExecutor* runningExecutor = nullptr;
}

SerialExecutor& SerialExecutor::main() {
  // Never destroyed: work that runs on a detached thread (a recording's stop, which goes
  // on to its mixdown) may still post its results while the process exits.
  static SerialExecutor* instance = new SerialExecutor();
  return *instance;
}

void SerialExecutor::post(Job job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(job));
    posts_.fetch_add(1, std::memory_order_release);
    wake = wakeNeededLocked();
  }
  if (wake) wake_.notify_one();
}

ScheduledJob SerialExecutor::postAfter(std::chrono::nanoseconds delay, Job job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ClockInstant due = clock().now() + std::max(delay, std::chrono::nanoseconds::zero());
  bool wake;
  {
    std::lock_guard lock(mutex_);
    delayed_.emplace(DelayedKey{due, sequence_++}, Delayed{std::move(job), flag});
    posts_.fetch_add(1, std::memory_order_release);
    wake = wakeNeededLocked();
  }
  if (wake) wake_.notify_one();
  return ScheduledJob(flag);
}

// A post wakes the driving thread only when it sleeps and no earlier post has woken it
// yet: while it runs jobs it finds the new ones itself, so a burst of posts costs one
// wake-up, not one system call each.
bool SerialExecutor::wakeNeededLocked() {
  if (!sleeping_ || woken_) return false;
  woken_ = true;
  return true;
}

SerialExecutor::Job SerialExecutor::takeDueLocked() {
  if (!delayed_.empty()) {
    ClockInstant now = clock().now();
    while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
      auto node = delayed_.extract(delayed_.begin());
      if (!node.mapped().cancelled->load()) {
        // The flag is checked again when the job runs, so a cancel() that comes after the
        // job was moved to the ready queue still holds.
        ready_.push_back([job = std::move(node.mapped().job), flag = node.mapped().cancelled] {
          if (!flag->load()) job();
        });
      }
    }
  }
  if (ready_.empty()) return nullptr;
  Job job = std::move(ready_.front());
  ready_.pop_front();
  return job;
}

void SerialExecutor::runJob(Job& job) {
  const SerialExecutor* previous = std::exchange(runningExecutor, this);
  struct Restore {
    const SerialExecutor* previous;
    ~Restore() { runningExecutor = previous; }
  } restore{previous};
  try {
    job();
  } catch (const CancellationError&) {
  }
}

std::size_t SerialExecutor::drain() {
  std::size_t count = 0;
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      job = takeDueLocked();
    }
    if (!job) return count;
    runJob(job);
    ++count;
  }
}

// Whether a post comes within `awake` while the thread stays awake for it.
bool SerialExecutor::postArrives(std::uint64_t seen, std::chrono::nanoseconds awake, const std::stop_token& token) const {
  const auto until = std::chrono::steady_clock::now() + awake;
  while (posts_.load(std::memory_order_acquire) == seen) {
    if (token.stop_requested() || std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

void SerialExecutor::run(std::stop_token token) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::seconds(1);
  // Jobs come in bursts (a download posts one progress report per piece, every few
  // microseconds): after a job the thread stays awake this long for the next post, which
  // then needs no system call to wake it, on either side.
  constexpr std::chrono::nanoseconds kAwakeAfterJob = std::chrono::microseconds(100);
  bool ranJob = false;
  while (!token.stop_requested()) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      job = takeDueLocked();
      if (!job) {
        const std::uint64_t seen = posts_.load(std::memory_order_relaxed);
        if (std::exchange(ranJob, false)) {
          lock.unlock();
          if (postArrives(seen, kAwakeAfterJob, token)) continue;
          lock.lock();
          if (posts_.load(std::memory_order_relaxed) != seen) continue;  // came as the wait ended
        }
        std::chrono::nanoseconds wait = kSlice;
        if (!delayed_.empty()) wait = std::clamp(delayed_.begin()->first.first - clock().now(), std::chrono::nanoseconds::zero(), kSlice);
        // Any post, delayed or not, may move the next wake-up earlier.
        sleeping_ = true;
        woken_ = false;
        wake_.wait_for(lock, token, wait, [&] { return posts_.load(std::memory_order_relaxed) != seen; });
        sleeping_ = false;
        continue;
      }
    }
    runJob(job);
    ranJob = true;
  }
}

bool SerialExecutor::isCurrent() const { return runningExecutor == this; }

std::size_t SerialExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  auto live = std::count_if(delayed_.begin(), delayed_.end(), [](const auto& entry) { return !entry.second.cancelled->load(); });
  return ready_.size() + static_cast<std::size_t>(live);
}

}  // namespace vorn
