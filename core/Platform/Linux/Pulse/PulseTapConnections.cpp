/*
 * Chooses the connection for a new recording and raises that connection's count before handing out
 * the lease, which lowers the same count when released, so a slot must outlive its leases.
 */
#include "Platform/Linux/Pulse/PulseTapConnections.hpp"

namespace vorn::pulse::detail {

Connections::Lease Connections::lease() {
  if (Lease lease = own()) return lease;
  shared_.carried.fetch_add(1, std::memory_order_relaxed);
  return Lease(&shared_.carried, shared_.connection, true);
}

Connections::Lease Connections::own() {
  std::lock_guard lock(mutex_);
  Slot* least = nullptr;
  for (const auto& slot : slots_) {
    if (!least || slot->carried.load(std::memory_order_relaxed) < least->carried.load(std::memory_order_relaxed)) {
      least = slot.get();
    }
  }
  // Connecting happens under the mutex, so other callers wait until it succeeds or fails.
  if (mayConnectLocked() && (!least || least->carried.load(std::memory_order_relaxed) > 0)) {
    auto made = std::make_unique<Slot>(std::make_unique<Connection>("vorn"));
    if (made->connection->isConnected()) {
      backOff_ = std::chrono::milliseconds(0);
      retryAt_.reset();
      slots_.push_back(std::move(made));
      least = slots_.back().get();
    } else {
      // Failures in a row wait 500, 1000, 2000, 4000, then 8000 ms each.
      backOff_ = backOff_.count() == 0 ? kFirstBackOff : std::min(backOff_ * 2, kLongestBackOff);
      retryAt_ = Clock::now() + backOff_;
    }
  }
  if (!least) return {};
  // Raised under the lock, so two callers cannot both take one idle slot.
  least->carried.fetch_add(1, std::memory_order_relaxed);
  return Lease(&least->carried, least->connection, false);
}

Connections::Clock::time_point Connections::ownAt() {
  std::lock_guard lock(mutex_);
  // May be a moment already past, which means now.
  return slots_.empty() && retryAt_ ? *retryAt_ : Clock::now();
}

}  // namespace vorn::pulse::detail
