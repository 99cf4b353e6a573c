/*
 * Provides a notification center that does nothing, and a process-wide pointer by which another
 * can replace it. While the pointer is null, current() falls back to the system one. The pointer
 * does not own its target, so a center must outlive the time it is set.
 */
#include <atomic>

#include "Platform/NotificationCenter.hpp"

namespace vorn {

namespace {

// No process here is an application bundle, so the service is never available and
// nothing is ever posted.
class LinuxNotificationCenter final : public NotificationCenter {
 public:
  bool available() const override { return false; }
  void requestAuthorization() override {}
  void add(const NotificationRequest&) override {}
  void removeDelivered(const std::string&) override {}
  void removePending(const std::string&) override {}
};

std::atomic<NotificationCenter*> currentCenter{nullptr};

}  // namespace

NotificationCenter& NotificationCenter::system() {
  static LinuxNotificationCenter instance;
  return instance;
}

NotificationCenter& NotificationCenter::current() {
  NotificationCenter* center = currentCenter.load(std::memory_order_acquire);
  return center ? *center : system();
}

void NotificationCenter::setCurrent(NotificationCenter* center) {
  // Pairs with the acquire load in current(): a thread that sees the new pointer also sees the
  // center fully constructed.
  currentCenter.store(center, std::memory_order_release);
}

ScopedNotificationCenter::ScopedNotificationCenter(NotificationCenter& center)
    : previous_(&NotificationCenter::current()) {
  NotificationCenter::setCurrent(&center);
}

ScopedNotificationCenter::~ScopedNotificationCenter() {
  // previous_ came from current() and is never null, so the system center is turned back into
  // null, the unset state.
  NotificationCenter::setCurrent(previous_ == &NotificationCenter::system() ? nullptr : previous_);
}

}  // namespace vorn
