/*
 * Gates calls to the platform's notification center. Posting, withdrawing and asking for
 * permission all stop when the center is unavailable; posting also stops when the user's setting
 * is off, and otherwise asks for permission before it adds the request. One atomic flag, shared by
 * all callers, limits that question.
 */
#include "Services/Notifier.hpp"

#include <atomic>

#include "Services/Prefs.hpp"
#include "Platform/NotificationCenter.hpp"

namespace vorn::Notifier {

namespace {

// Set once the request has been made; never reset, so the user is asked at most once.
std::atomic<bool> authorizationRequested{false};

}  // namespace

bool available() { return NotificationCenter::current().available(); }

void requestAuthorizationIfNeeded() {
  NotificationCenter& center = NotificationCenter::current();
  if (!center.available()) return;
  // The exchange reads and sets the flag in one step, so of two concurrent callers just one goes
  // on. It follows the availability check, so an unavailable center leaves the flag unset.
  if (authorizationRequested.exchange(true)) return;
  center.requestAuthorization();
}

void notify(const std::string& id, const std::string& title, const std::string& body) {
  NotificationCenter& center = NotificationCenter::current();
  if (!center.available()) return;
  if (!Prefs::notifications()) return;
  requestAuthorizationIfNeeded();
  center.add(NotificationRequest{.identifier = id, .title = title, .body = body});
}

void remove(const std::string& id) {
  NotificationCenter& center = NotificationCenter::current();
  if (!center.available()) return;
  center.removeDelivered(id);
  center.removePending(id);
}

namespace detail {
void resetAuthorizationRequestedForTesting() { authorizationRequested.store(false); }
}  // namespace detail

}  // namespace vorn::Notifier
