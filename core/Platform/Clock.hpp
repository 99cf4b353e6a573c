#pragma once
// The continuous clock: time that keeps counting while the machine sleeps, for timeouts,
// polling intervals and durations. Code reads it through ContinuousClock::current(), which
// tests replace with a FakeClock (see ScopedClock) so that time moves only when the test
// says so. Safe to call from any thread.

#include <chrono>
#include <compare>
#include <stop_token>

namespace vorn {

// A point on the continuous clock, in nanoseconds since an unspecified start (boot, on
// Linux). Only differences between instants of one clock mean anything.
struct ClockInstant {
  std::chrono::nanoseconds sinceStart{0};

  ClockInstant operator+(std::chrono::nanoseconds d) const { return ClockInstant{sinceStart + d}; }
  std::chrono::nanoseconds operator-(ClockInstant other) const { return sinceStart - other.sinceStart; }

  friend bool operator==(const ClockInstant&, const ClockInstant&) = default;
  friend auto operator<=>(const ClockInstant&, const ClockInstant&) = default;
};

class ContinuousClock {
 public:
  virtual ~ContinuousClock() = default;

  virtual ClockInstant now() const = 0;

  // Blocks the calling thread until now() reaches `deadline` or a stop is requested on
  // `token`, whichever comes first; a stop wakes the sleeper at once. Returns true when
  // the deadline was reached, false when the stop came first (also when it was already
  // requested on entry). A deadline in the past returns true at once unless stopped.
  virtual bool sleepUntil(ClockInstant deadline, std::stop_token token) const = 0;

  // The instance in force: the system's clock unless a test has put a fake in place.
  static const ContinuousClock& current();
  // The system's clock (CLOCK_BOOTTIME on Linux).
  static const ContinuousClock& system();

 private:
  friend class ScopedClock;
  static void setCurrent(const ContinuousClock* clock);
};

// Puts a clock in force for its lifetime, restoring the previous one after. Tests only;
// create it before starting the threads that read the clock and end it after they end.
class ScopedClock {
 public:
  explicit ScopedClock(const ContinuousClock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const ContinuousClock* previous_;
};

}  // namespace vorn
