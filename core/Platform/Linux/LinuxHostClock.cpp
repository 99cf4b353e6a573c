/*
 * Supplies a nanosecond clock from CLOCK_MONOTONIC, and a process-wide pointer by which another
 * clock can replace it. While the pointer is null, current() gives the system clock.
 * ScopedHostClock swaps the pointer and puts the former one back, so nested scopes must end in
 * reverse order.
 */
#include <time.h>

#include <atomic>

#include "Platform/HostClock.hpp"

namespace vorn {

namespace {

class LinuxHostClock final : public HostClock {
 public:
  std::uint64_t now() const override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 5 ns become 2'000'000'005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
  }
  // now() already counts nanoseconds, so ticks need no scaling.
  HostTimeBase timeBase() const override { return {1, 1}; }
};

std::atomic<const HostClock*> currentClock{nullptr};

}  // namespace

const HostClock& HostClock::system() {
  static const LinuxHostClock instance;
  return instance;
}

const HostClock& HostClock::current() {
  const HostClock* clock = currentClock.load(std::memory_order_acquire);
  return clock ? *clock : system();
}

void HostClock::setCurrent(const HostClock* clock) { currentClock.store(clock, std::memory_order_release); }

ScopedHostClock::ScopedHostClock(const HostClock& clock) : previous_(&HostClock::current()) {
  HostClock::setCurrent(&clock);
}

ScopedHostClock::~ScopedHostClock() { HostClock::setCurrent(previous_ == &HostClock::system() ? nullptr : previous_); }

}  // namespace vorn
