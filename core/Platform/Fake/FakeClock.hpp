#pragma once
// A virtual ContinuousClock for tests: time stands still until the test advances it.
// Threads that sleep on it wake when an advance reaches their deadline or when their
// stop token is triggered, so tests never wait for real time to pass.
//
// Typical use: start the work, waitForSleepers(1) to know it is asleep, advance(), repeat.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"

namespace vorn {

class FakeClock final : public ContinuousClock {
 public:
  explicit FakeClock(ClockInstant start = ClockInstant{std::chrono::hours(1)}) : now_(start) {}

  ClockInstant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleepUntil(ClockInstant deadline, std::stop_token token) const override {
    std::unique_lock lock(mutex_);
    if (token.stop_requested()) return false;
    const std::uint64_t ticket = nextTicket_++;
    sleepers_.emplace(ticket, deadline);
    changed_.notify_all();
    bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
    // An advance that reached the deadline has already counted this sleeper as awake.
    sleepers_.erase(ticket);
    changed_.notify_all();
    return reached;
  }

  // Moves time forward by `d` and wakes every sleeper whose deadline is now reached. They
  // stop counting as sleepers at once, before their threads resume.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ = now_ + d;
    wakeDueLocked();
  }

  // Moves time to the earliest deadline among the current sleepers; false when none sleeps.
  bool advanceToNextDeadline() {
    std::lock_guard lock(mutex_);
    if (sleepers_.empty()) return false;
    ClockInstant next = std::min_element(sleepers_.begin(), sleepers_.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                        })->second;
    if (next > now_) now_ = next;
    wakeDueLocked();
    return true;
  }

  // The number of threads asleep on this clock right now.
  std::size_t sleeperCount() const {
    std::lock_guard lock(mutex_);
    return sleepers_.size();
  }

  // Blocks until at least `count` threads sleep on this clock. The real-time guard only
  // keeps a broken test from hanging forever; returns false when it expired.
  bool waitForSleepers(std::size_t count, std::chrono::seconds guard = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return sleepers_.size() >= count; });
  }

 private:
  void wakeDueLocked() {
    std::erase_if(sleepers_, [&](const auto& sleeper) { return sleeper.second <= now_; });
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  ClockInstant now_;
  mutable std::uint64_t nextTicket_ = 0;
  mutable std::map<std::uint64_t, ClockInstant> sleepers_;
};

}  // namespace vorn
