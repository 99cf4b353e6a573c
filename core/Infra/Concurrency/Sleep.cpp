#include "Infra/Concurrency/Sleep.hpp"

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/TaskContext.hpp"

namespace vorn {

void sleepUntil(ClockInstant deadline) {
  std::stop_token token = Cancellation::currentToken();
  if (token.stop_requested() || !ContinuousClock::current().sleepUntil(deadline, token)) {
    throw CancellationError();
  }
}

void sleepFor(std::chrono::nanoseconds duration) {
  Cancellation::check();
  sleepUntil(ContinuousClock::current().now() + duration);
}

}  // namespace vorn
