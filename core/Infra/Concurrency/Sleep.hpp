#pragma once
// Suspending the current work for a while on the continuous clock in force
// (ContinuousClock::current(), a FakeClock in tests). Cancellation of the calling work
// (Cancellation::currentToken()) wakes the sleeper at once.

#include <chrono>

#include "Platform/Clock.hpp"

namespace vorn {

// Sleeps for `duration`; throws CancellationError when the calling work is cancelled
// before or during the sleep.
void sleepFor(std::chrono::nanoseconds duration);
// Sleeps until `deadline`; throws CancellationError as sleepFor does.
void sleepUntil(ClockInstant deadline);

}  // namespace vorn
