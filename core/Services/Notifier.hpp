#pragma once
// Posts and withdraws the desktop application's local notifications through
// NotificationCenter::current(). Notifications show only when the process may post them
// (an application; never on Linux or in vorn-mcp, where every call does nothing) and the
// user has not switched them off ("vorn.notifications"). Nothing is reported back: a
// refused permission or a failed delivery passes silently.
//
// Identifiers used by the recording side: "vorn.meeting.joined", "vorn.meeting.left",
// "vorn.transcript.done", "vorn.capture.failed". Posting again under one identifier
// replaces the earlier notification. Called from the main thread.

#include <string>

namespace vorn::Notifier {

// Whether the process may post notifications at all.
bool available();

// Asks the user once per process for permission to show alerts with sound.
void requestAuthorizationIfNeeded();

// Shows a notification at once, with no sound, unless unavailable or switched off.
void notify(const std::string& id, const std::string& title, const std::string& body);

// Withdraws the delivered and the pending notifications with this identifier, whatever the
// user's setting.
void remove(const std::string& id);

namespace detail {
// Forgets that authorization was requested, as in a new process. Tests only.
void resetAuthorizationRequestedForTesting();
}  // namespace detail

}  // namespace vorn::Notifier
