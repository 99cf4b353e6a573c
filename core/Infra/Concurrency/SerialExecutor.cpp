#include "Infra/Concurrency/SerialExecutor.hpp"

#include <algorithm>

#include "Infra/Concurrency/CancellationError.hpp"

namespace vorn {

namespace {
thread_local const SerialExecutor* runningExecutor = nullptr;
}

SerialExecutor& SerialExecutor::main() {
  static SerialExecutor instance;
  return instance;
}

void SerialExecutor::post(Job job) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(job));
  ++posts_;
  wake_.notify_all();
}

ScheduledJob SerialExecutor::postAfter(std::chrono::nanoseconds delay, Job job) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  ClockInstant due = clock().now() + std::max(delay, std::chrono::nanoseconds::zero());
  std::lock_guard lock(mutex_);
  delayed_.emplace(DelayedKey{due, sequence_++}, Delayed{std::move(job), flag});
  ++posts_;
  wake_.notify_all();
  return ScheduledJob(flag);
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

void SerialExecutor::run(std::stop_token token) {
  constexpr std::chrono::nanoseconds kSlice = std::chrono::seconds(1);
  while (!token.stop_requested()) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      job = takeDueLocked();
      if (!job) {
        std::chrono::nanoseconds wait = kSlice;
        if (!delayed_.empty()) wait = std::clamp(delayed_.begin()->first.first - clock().now(), std::chrono::nanoseconds::zero(), kSlice);
        // Any post, delayed or not, may move the next wake-up earlier.
        std::uint64_t seen = posts_;
        wake_.wait_for(lock, token, wait, [&] { return posts_ != seen; });
        continue;
      }
    }
    runJob(job);
  }
}

bool SerialExecutor::isCurrent() const { return runningExecutor == this; }

std::size_t SerialExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  auto live = std::count_if(delayed_.begin(), delayed_.end(), [](const auto& entry) { return !entry.second.cancelled->load(); });
  return ready_.size() + static_cast<std::size_t>(live);
}

}  // namespace vorn
