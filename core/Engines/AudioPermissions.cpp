/*
 * Turns the answers of the platform services into permission states and yes-or-no results, keeping
 * no state of its own: each function fetches its service through current() when it is called. The
 * readers only map an answer. The microphone and system audio requests look at the present state
 * first and go on to ask only where it is undecided, while the accessibility request prompts
 * straight away. The gates at the end pair a reader with a requester, either the real microphone
 * functions or fixed answers.
 */
#include "Engines/AudioPermissions.hpp"

#include "Platform/AudioInput.hpp"
#include "Platform/ChildProcess.hpp"
#include "Platform/PrivacyService.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/SystemAudio.hpp"
#include "Platform/Workspace.hpp"

namespace vorn {

namespace AudioPermissions {

namespace {

// These codes are matched against the preflight's answer, and the granted one also against the
// result of probeCapture(), so 0 has to mean success in both.
constexpr int kPreflightGranted = 0;
constexpr int kPreflightDenied = 1;

}  // namespace

PermissionState microphone() {
  switch (AudioInput::current().authorization()) {
    case AudioInputAuthorization::granted: return PermissionState::granted;
    case AudioInputAuthorization::notDetermined: return PermissionState::notDetermined;
    case AudioInputAuthorization::denied: return PermissionState::denied;
  }
  // Reached only by a value outside the enumerators, which then counts as a refusal.
  return PermissionState::denied;
}

bool requestMicrophone() {
  const AudioInput& input = AudioInput::current();
  switch (input.authorization()) {
    case AudioInputAuthorization::granted: return true;
    case AudioInputAuthorization::notDetermined: return input.requestAccess();
    case AudioInputAuthorization::denied: return false;  // refused or restricted: no prompt
  }
  return false;
}

PermissionState systemAudio() {
  const auto answer = PrivacyService::current().preflight(kSystemAudioService);
  if (!answer) return PermissionState::notDetermined;
  if (*answer == kPreflightGranted) return PermissionState::granted;
  if (*answer == kPreflightDenied) return PermissionState::denied;
  return PermissionState::notDetermined;
}

bool requestSystemAudio() {
  const PrivacyService& privacy = PrivacyService::current();
  // A decided answer ends here, so a denied user is neither asked nor probed. Any other code, say
  // 2, falls through just as a missing answer does.
  if (const auto answer = privacy.preflight(kSystemAudioService)) {
    if (*answer == kPreflightGranted) return true;
    if (*answer == kPreflightDenied) return false;
  }
  // An empty result and a false one differ: false is a final refusal, and only empty leads on to
  // the probe.
  if (const auto granted = privacy.request(kSystemAudioService)) return *granted;
  // Without the privacy service's request, making a tap is what asks.
  return SystemAudio::current().probeCapture() == kPreflightGranted;
}

PermissionState accessibility() {
  const PrivacyService& privacy = PrivacyService::current();
  if (privacy.isAccessibilityTrusted()) return PermissionState::granted;
  // Trust alone cannot tell a refusal from a question never asked; the preflight can.
  const auto answer = privacy.preflight(kAccessibilityService);
  // An empty optional never equals 1, so a missing preflight gives notDetermined. So does an
  // answer of 0, since trust was already found lacking.
  return answer == kPreflightDenied ? PermissionState::denied : PermissionState::notDetermined;
}

bool requestAccessibility() {
  const bool trusted = PrivacyService::current().promptForAccessibilityTrust();
  // The result was taken before the pane opens, so a grant made there shows only in a later call.
  if (!trusted) openSystemSettings(SettingsPane::accessibility);
  return trusted;
}

std::string settingsURL(SettingsPane pane) {
  std::string url = "x-apple.systempreferences:com.apple.preference.security?";
  switch (pane) {
    case SettingsPane::microphone: return url + "Privacy_Microphone";
    case SettingsPane::systemAudio: return url + "Privacy_AudioCapture";
    case SettingsPane::accessibility: return url + "Privacy_Accessibility";
  }
  return url;
}

void openSystemSettings(SettingsPane pane) { Workspace::current().open(settingsURL(pane)); }

bool resetAuthorization(SettingsPane pane) {
  const std::optional<std::string> bundle = ProcessInfo::current().bundleIdentifier();
  if (!bundle) return false;
  std::string service;
  switch (pane) {
    case SettingsPane::microphone: service = "Microphone"; break;
    case SettingsPane::systemAudio: service = "AudioCapture"; break;
    case SettingsPane::accessibility: service = "Accessibility"; break;
  }
  try {
    auto child = ChildProcessLauncher::current().launch(
        {.executable = "/usr/bin/tccutil", .arguments = {"reset", service, *bundle}, .onOutput = {}, .onExit = {}});
    const ChildProcessExit end = child->waitUntilExit();
    // Both tests are needed: a child that ended in another way fails even if its status number is
    // 0.
    return end.reason == ChildProcessExit::Reason::exit && end.status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace AudioPermissions

// Holds the functions, not their answers, so the service is looked up again on every call of the
// gate.
MicrophonePermissionGate MicrophonePermissionGate::live() {
  return MicrophonePermissionGate{&AudioPermissions::microphone, &AudioPermissions::requestMicrophone};
}

MicrophonePermissionGate MicrophonePermissionGate::alwaysGranted() {
  return MicrophonePermissionGate{[] { return PermissionState::granted; }, [] { return true; }};
}

}  // namespace vorn
