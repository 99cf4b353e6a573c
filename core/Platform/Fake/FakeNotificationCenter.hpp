#pragma once
// A recording NotificationCenter for tests. Unavailable unless a test sets `isAvailable`;
// it keeps what a real service would show (`shown`, one entry per identifier, the latest
// post winning) and every call it received, in order.

#include <map>
#include <vector>

#include "Platform/NotificationCenter.hpp"

namespace vorn {

class FakeNotificationCenter final : public NotificationCenter {
 public:
  bool isAvailable = false;

  int authorizationRequests = 0;
  std::vector<NotificationRequest> added;
  std::vector<std::string> removedDelivered;
  std::vector<std::string> removedPending;
  std::map<std::string, NotificationRequest> shown;

  bool available() const override { return isAvailable; }
  void requestAuthorization() override { ++authorizationRequests; }
  void add(const NotificationRequest& request) override {
    added.push_back(request);
    shown.insert_or_assign(request.identifier, request);
  }
  void removeDelivered(const std::string& identifier) override {
    removedDelivered.push_back(identifier);
    shown.erase(identifier);
  }
  void removePending(const std::string& identifier) override { removedPending.push_back(identifier); }
};

}  // namespace vorn
