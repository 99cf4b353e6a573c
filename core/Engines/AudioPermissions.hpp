#pragma once
// The privacy permissions that recording and meeting detection depend on: the
// microphone, recording what the computer plays (system audio) and accessibility (used to
// press a conferencing client's mute shortcut). Each reads as a PermissionState, can be
// asked for, has a settings pane, and can be reset to undecided with "/usr/bin/tccutil".
// Never throws or logs; safe on any thread. The requests block until the answer.
//
// On Linux: the microphone is granted when the sound server accepts us (AudioInput);
// system audio is whatever the privacy service's preflight finds by opening the default
// output's monitor (PrivacyService.hpp), and there is no request entry point, so asking
// is that same probe; no process is ever trusted for accessibility, which reads
// notDetermined; the settings panes do not exist (the workspace opens nothing), and a
// program without a bundle identifier cannot be reset.

#include <string>
#include <string_view>

#include "Engines/PermissionState.hpp"

namespace vorn::AudioPermissions {

inline constexpr std::string_view kAccessibilityService = "kTCCServiceAccessibility";
inline constexpr std::string_view kSystemAudioService = "kTCCServiceAudioCapture";

enum class SettingsPane { microphone, systemAudio, accessibility };

// granted when the microphone may be used, notDetermined before the user was asked,
// denied when refused or restricted.
PermissionState microphone();
// Whether the microphone may be used, asking the user where they have not decided.
bool requestMicrophone();

// The preflight's answer: 0 granted, 1 denied, anything else (or no preflight)
// notDetermined.
PermissionState systemAudio();
// The preflight when it decides (0 → true, 1 → false); else the request entry point's
// answer; else whether a probe tap on every process could be made.
bool requestSystemAudio();

// granted when the process is trusted for accessibility (it may post input events to
// other processes); otherwise denied when the privacy service's preflight answers 1, and
// notDetermined for any other answer or without a preflight.
PermissionState accessibility();
// Whether the process is trusted, letting the system prompt when it is not; when not
// trusted the accessibility pane is opened too.
bool requestAccessibility();

// "x-apple.systempreferences:com.apple.preference.security?" and the pane's anchor
// ("Privacy_Microphone", "Privacy_AudioCapture", "Privacy_Accessibility").
std::string settingsURL(SettingsPane pane);
// Hands the pane's URL to the workspace.
void openSystemSettings(SettingsPane pane);

// Runs "/usr/bin/tccutil reset <service> <bundle identifier>" (services "Microphone",
// "AudioCapture", "Accessibility") and waits for it; true when it exits with status 0.
// False without a bundle identifier or when the program cannot be run.
bool resetAuthorization(SettingsPane pane);

}  // namespace vorn::AudioPermissions
