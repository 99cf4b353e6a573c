/*
 * Presses a conferencing client's mute shortcut by sending it synthetic key events. The live
 * gate's `post` goes from the source to its mute control, then to the pid of a matching audio
 * process, then to a timed key-down and key-up, and answers false at the first step that yields
 * nothing. `post` consults neither `enabled` nor `accessibilityGranted`, so the caller has to ask
 * those first.
 */
#include "Engines/Detection/MeetingMuteSyncGate.hpp"

#include <chrono>

#include "Engines/AudioPermissions.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"
#include "Engines/Detection/MeetingMuteCatalog.hpp"
#include "Engines/Detection/MeetingProbe.hpp"
#include "Infra/Concurrency/Parking.hpp"
#include "Platform/Clock.hpp"
#include "Platform/KeyEventSink.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

constexpr auto kKeyHold = std::chrono::milliseconds(30);

// Waits on the continuous clock without regard to cancellation; counted as parked, so
// tests on a fake clock see the wait.
void holdKey() {
  const ContinuousClock& clock = ContinuousClock::current();
  const ClockInstant deadline = clock.now() + kKeyHold;
  // The scope must stay alive across the sleep below; its condition tests the same deadline the
  // sleep uses, so both agree on when the wait is over.
  Parking::Scope park([&clock, deadline] { return clock.now() >= deadline; });
  clock.sleepUntil(deadline, std::stop_token());
}

}  // namespace

MeetingMuteSyncGate MeetingMuteSyncGate::live(std::function<bool()> enabled) {
  return {
      .enabled = std::move(enabled),
      .accessibilityGranted = [] { return AudioPermissions::accessibility() == PermissionState::granted; },
      .post =
          [](MeetingSource source) {
            const auto control = MeetingMuteCatalog::control(source);
            if (!control) return false;
            const auto pid = targetPID(source);
            if (!pid) return false;
            return postShortcut(control->shortcut(ProcessInfo::current().homeDirectory()), *pid);
          },
  };
}

MeetingMuteSyncGate MeetingMuteSyncGate::disabled() {
  return {.enabled = [] { return false; },
          .accessibilityGranted = [] { return false; },
          .post = [](MeetingSource) { return false; }};
}

std::optional<std::int32_t> MeetingMuteSyncGate::targetPID(MeetingSource source) {
  const auto profile = MeetingClientCatalog::profile(source);
  if (!profile) return std::nullopt;
  // Process order wins over prefix order: with prefixes P, Q and processes Q.helper, P, the pid of
  // Q.helper is returned.
  for (const auto& process : MeetingProbe::captureAudioProcesses()) {
    for (const std::string& prefix : profile->audioBundlePrefixes) {
      if (process.bundleID.starts_with(prefix)) return process.pid;
    }
  }
  return std::nullopt;
}

bool MeetingMuteSyncGate::postShortcut(const MuteShortcut& shortcut, std::int32_t pid) {
  const KeyEventSink& sink = KeyEventSink::current();
  auto down = sink.makeKeyboardEvent(shortcut.keyCode, true);
  if (!down) return false;
  // Both events are made before either is posted, since a failure after the key-down would leave
  // the client with a key held.
  auto up = sink.makeKeyboardEvent(shortcut.keyCode, false);
  if (!up) return false;
  // The modifiers travel as flags on the key's own two events; no separate modifier key is
  // pressed.
  down->flags = shortcut.flags;
  up->flags = shortcut.flags;
  sink.postToPid(*down, pid);
  holdKey();
  sink.postToPid(*up, pid);
  // True means both events were handed to the sink, not that the client changed its mute state.
  return true;
}

}  // namespace vorn
