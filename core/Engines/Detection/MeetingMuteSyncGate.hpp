#pragma once
// The three questions the recording store asks before it mirrors the in-app microphone
// mute into a conferencing client: is the sync wanted, may the application post keyboard
// events, and press the client's mute shortcut now (true when both key events were
// posted). Each callable may run on any thread; `post` blocks its thread for 30 ms, so it
// belongs on a background task.
//
// On Linux no key event can be made, so the live gate's `post` answers false and sends
// nothing, and accessibility is never granted.

#include <cstdint>
#include <functional>
#include <optional>

#include "Engines/Detection/MuteShortcut.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

struct MeetingMuteSyncGate {
  std::function<bool()> enabled;
  std::function<bool()> accessibilityGranted;
  std::function<bool(MeetingSource)> post;

  // The gate of the running application. `enabled` is the user's preference; the host
  // passes Prefs::meetingMuteSync ("vorn.meetingMuteSync", true unless stored false),
  // which lives in a layer above detection. Accessibility is AudioPermissions'; `post`
  // finds the client's mute control and its first listed audio process and presses the
  // shortcut configured in the client (read at every post), else its factory shortcut.
  static MeetingMuteSyncGate live(std::function<bool()> enabled);
  // A gate that answers false to all three questions.
  static MeetingMuteSyncGate disabled();

  // The pid of the first audio process, in the platform's order, whose identifier begins
  // with one of the source's audio prefixes (idle processes included); none without a
  // profile or such a process.
  static std::optional<std::int32_t> targetPID(MeetingSource source);

  // Posts one press: key-down with exactly the shortcut's flags, 30 ms on the continuous
  // clock (not cancellable, so a key-down always gets its key-up), then key-up. False,
  // with nothing posted, when either event cannot be made.
  static bool postShortcut(const MuteShortcut& shortcut, std::int32_t pid);
};

}  // namespace vorn
