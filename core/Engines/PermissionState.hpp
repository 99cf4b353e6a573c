#pragma once
// The state of one privacy permission (microphone, system-audio capture, accessibility),
// and the injectable gate through which the recording store asks for the microphone.

#include <functional>

namespace vorn {

enum class PermissionState { notDetermined, granted, denied };

// Two functions, callable from any thread: `state` reads the microphone permission,
// `request` asks for it (blocking until the answer, like every asynchronous operation
// here) and returns whether access was granted.
struct MicrophonePermissionGate {
  std::function<PermissionState()> state;
  std::function<bool()> request;

  // The real microphone permission (AudioPermissions::microphone and requestMicrophone).
  static MicrophonePermissionGate live();
  // State granted and every request true, without asking the platform anything.
  static MicrophonePermissionGate alwaysGranted();
};

}  // namespace vorn
