#pragma once
// The host clock: the monotonic tick count in which audio buffers are timestamped, so the
// first-buffer times of two tracks can be compared. Ticks convert to nanoseconds by the
// time base (numer / denom); on Linux a tick is a nanosecond of CLOCK_MONOTONIC (1/1).
// Code reads it through HostClock::current(), which tests replace with a FakeHostClock
// (see ScopedHostClock). Safe to call from any thread, also a real-time one: now() neither
// locks nor allocates.

#include <cstdint>

namespace vorn {

struct HostTimeBase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
  friend bool operator==(const HostTimeBase&, const HostTimeBase&) = default;
};

class HostClock {
 public:
  virtual ~HostClock() = default;

  // The current tick count; never 0 on a running system.
  virtual std::uint64_t now() const = 0;
  virtual HostTimeBase timeBase() const = 0;

  // The instance in force: the system's clock unless a test has put a fake in place.
  static const HostClock& current();
  // The system's clock (CLOCK_MONOTONIC in nanoseconds on Linux).
  static const HostClock& system();

 private:
  friend class ScopedHostClock;
  static void setCurrent(const HostClock* clock);
};

// Puts a host clock in force for its lifetime, restoring the previous one after. Tests
// only; make it before the threads that read the clock start and end it after they end.
class ScopedHostClock {
 public:
  explicit ScopedHostClock(const HostClock& clock);
  ~ScopedHostClock();
  ScopedHostClock(const ScopedHostClock&) = delete;
  ScopedHostClock& operator=(const ScopedHostClock&) = delete;

 private:
  const HostClock* previous_;
};

}  // namespace vorn
