/*
 * Closes a signpost interval once, using a locked state in which an empty `open` means already
 * ended.
 */
#include "Infra/Logging/LogInterval.hpp"

#include "Infra/Logging/LogSignposter.hpp"

namespace vorn {

LogInterval::LogInterval(const LogSignposter& signposter, LogStaticText name, SignpostID id)
    : state_(std::make_unique<State>(&signposter, name, id)) {}

LogInterval::~LogInterval() { end(); }

LogInterval& LogInterval::operator=(LogInterval&& other) noexcept {
  if (this != &other) {
    // Ends the interval held so far; replacing its state directly would drop it without an end
    // signpost.
    end();
    state_ = std::move(other.state_);
  }
  return *this;
}

void LogInterval::end() {
  if (!state_) return;  // moved from
  std::lock_guard guard(state_->lock);
  if (!state_->open) return;
  state_->signposter->endInterval(state_->name.text(), *state_->open);
  // Cleared under the same lock as the check, so a concurrent second call finds nothing to end.
  state_->open.reset();
}

bool LogInterval::isOpen() const {
  if (!state_) return false;
  std::lock_guard guard(state_->lock);
  return state_->open.has_value();
}

}  // namespace vorn
