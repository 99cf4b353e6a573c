#pragma once
// The desktop's local user-notification service. Only an application bundle can post
// notifications, so on Linux (where nothing here is one) available() is false and every
// other call does nothing. Code reaches the service through NotificationCenter::current(),
// which tests replace with a FakeNotificationCenter (see ScopedNotificationCenter).
// Calls return at once; what the service does with them is not reported back.

#include <string>

namespace vorn {

// One notification delivered at once: no trigger, no sound, no badge. Posting again
// under the same identifier replaces the earlier notification.
struct NotificationRequest {
  std::string identifier;
  std::string title;
  std::string body;
  friend bool operator==(const NotificationRequest&, const NotificationRequest&) = default;
};

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;

  // Whether the process runs as an application that may post notifications.
  virtual bool available() const = 0;
  // Asks the user for permission to show alerts with sound; the answer is not reported.
  virtual void requestAuthorization() = 0;
  virtual void add(const NotificationRequest& request) = 0;
  virtual void removeDelivered(const std::string& identifier) = 0;
  virtual void removePending(const std::string& identifier) = 0;

  // The service in force: the system's unless a test has put a fake in place.
  static NotificationCenter& current();
  static NotificationCenter& system();

 private:
  friend class ScopedNotificationCenter;
  static void setCurrent(NotificationCenter* center);
};

// Puts a NotificationCenter in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads post notifications.
class ScopedNotificationCenter {
 public:
  explicit ScopedNotificationCenter(NotificationCenter& center);
  ~ScopedNotificationCenter();
  ScopedNotificationCenter(const ScopedNotificationCenter&) = delete;
  ScopedNotificationCenter& operator=(const ScopedNotificationCenter&) = delete;

 private:
  NotificationCenter* previous_;
};

}  // namespace vorn
