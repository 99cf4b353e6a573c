/*
 * Blocks the calling thread on the clock in force and turns a wait cut short into
 * CancellationError.
 */
#include "Infra/Concurrency/Sleep.hpp"

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn {

void sleepUntil(ClockInstant deadline) {
  std::stop_token token = Cancellation::currentToken();
  const ContinuousClock& clock = ContinuousClock::current();
  // True on a stop or a reached deadline, so waitUntilIdle() counts this thread as running before
  // it wakes.
  Parking::Scope park([&clock, deadline, token] { return token.stop_requested() || clock.now() >= deadline; });
  if (token.stop_requested() || !clock.sleepUntil(deadline, token)) {
    throw CancellationError();
  }
}

void sleepFor(std::chrono::nanoseconds duration) {
  Cancellation::check();
  sleepUntil(ContinuousClock::current().now() + duration);
}

}  // namespace vorn
