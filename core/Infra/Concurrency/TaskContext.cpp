/*
 * Keeps one stop token per thread, which the Cancellation functions read and ScopedStopToken
 * swaps.
 */
#include "Infra/Concurrency/TaskContext.hpp"

#include <utility>

#include "Infra/Concurrency/CancellationError.hpp"

namespace vorn {

namespace {
thread_local std::stop_token currentStopToken;
}

std::stop_token Cancellation::currentToken() { return currentStopToken; }

bool Cancellation::isCancelled() { return currentStopToken.stop_requested(); }

void Cancellation::check() {
  if (currentStopToken.stop_requested()) throw CancellationError();
}

// The old token is saved as the new one is bound, so nested scopes must end in reverse order.
ScopedStopToken::ScopedStopToken(std::stop_token token)
    : previous_(std::exchange(currentStopToken, std::move(token))) {}

ScopedStopToken::~ScopedStopToken() { currentStopToken = std::move(previous_); }

}  // namespace vorn
