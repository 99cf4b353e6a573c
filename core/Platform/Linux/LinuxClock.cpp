#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/Clock.hpp"

namespace vorn {

namespace {

using namespace std::chrono;

class LinuxClock final : public ContinuousClock {
 public:
  ClockInstant now() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return ClockInstant{seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)};
  }

  bool sleepUntil(ClockInstant deadline, std::stop_token token) const override {
    // Condition variables time out against the monotonic clock, which stands still while
    // the machine is suspended. Waiting in bounded slices and re-reading the boot clock
    // keeps a sleep that spans a suspend from overrunning by more than one slice.
    constexpr nanoseconds kSlice = seconds(1);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    while (!token.stop_requested()) {
      nanoseconds remaining = deadline - now();
      if (remaining <= nanoseconds::zero()) return true;
      wake.wait_for(lock, token, std::min(remaining, kSlice), [] { return false; });
    }
    return false;
  }
};

std::atomic<const ContinuousClock*> currentClock{nullptr};

}  // namespace

const ContinuousClock& ContinuousClock::system() {
  static const LinuxClock instance;
  return instance;
}

const ContinuousClock& ContinuousClock::current() {
  const ContinuousClock* clock = currentClock.load(std::memory_order_acquire);
  return clock ? *clock : system();
}

void ContinuousClock::setCurrent(const ContinuousClock* clock) {
  currentClock.store(clock, std::memory_order_release);
}

ScopedClock::ScopedClock(const ContinuousClock& clock) : previous_(&ContinuousClock::current()) {
  ContinuousClock::setCurrent(&clock);
}

ScopedClock::~ScopedClock() {
  ContinuousClock::setCurrent(previous_ == &ContinuousClock::system() ? nullptr : previous_);
}

}  // namespace vorn
