// The privacy permissions of recording over fakes of the platform: microphone, system
// audio, accessibility, the settings panes and the reset through "/usr/bin/tccutil".

#include <gtest/gtest.h>

#include "Engines/AudioPermissions.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeChildProcessLauncher.hpp"
#include "Platform/Fake/FakeDesktop.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"
#include "Platform/Fake/FakeWorkspace.hpp"

namespace vorn {
namespace {

using Pane = AudioPermissions::SettingsPane;

// GoogleTest builds a new fixture for each test, so the fakes' counters and answers never carry
// over from one test to the next.
class AudioPermissionsTest : public ::testing::Test {
 protected:
  // Each fake is declared before the scoped object that refers to it. Members are destroyed in
  // reverse order, so the scoped object goes first and never outlives its fake.
  FakeAudioInput input;
  ScopedAudioInput scopedInput{input};
  FakePrivacyService privacy;
  ScopedPrivacyService scopedPrivacy{privacy};
  FakeSystemAudio system;
  ScopedSystemAudio scopedSystem{system};
  FakeWorkspace workspace;
  ScopedWorkspace scopedWorkspace{workspace};
  FakeChildProcessLauncher launcher;
  ScopedChildProcessLauncher scopedLauncher{launcher};
  FakeProcessInfo info;
  ScopedProcessInfo scopedInfo{info};
};

TEST_F(AudioPermissionsTest, TheMicrophoneIsAskedForOnlyWhileUndecided) {
  // state is what is read without asking, requested is the answer to a request, and prompts is how
  // many prompts one request brings up.
  struct Row {
    AudioInputAuthorization authorization;
    bool grantsOnRequest;
    PermissionState state;
    bool requested;
    int prompts;
  };
  // The two undecided rows differ only in what the user answers. The denied row has a fake that
  // would grant, so its false result shows that nobody was asked.
  const Row rows[] = {
      {AudioInputAuthorization::granted, false, PermissionState::granted, true, 0},
      {AudioInputAuthorization::notDetermined, true, PermissionState::notDetermined, true, 1},
      {AudioInputAuthorization::notDetermined, false, PermissionState::notDetermined, false, 1},
      {AudioInputAuthorization::denied, true, PermissionState::denied, false, 0},  // restricted reads the same
  };
  for (const Row& row : rows) {
    // A new fake for each row starts the prompt count at zero and takes the place of the fixture's
    // input until the end of the iteration.
    FakeAudioInput rowInput;
    ScopedAudioInput scoped(rowInput);
    rowInput.state = row.authorization;
    rowInput.grantsOnRequest = row.grantsOnRequest;
    const int index = static_cast<int>(&row - rows);
    EXPECT_EQ(AudioPermissions::microphone(), row.state) << index;
    EXPECT_EQ(AudioPermissions::requestMicrophone(), row.requested) << index;
    // The gate is read after a request has already been made, yet the row's first state is still
    // expected. This relies on a request leaving the fake's state as it was.
    EXPECT_EQ(MicrophonePermissionGate::live().state(), row.state) << index;
    EXPECT_EQ(MicrophonePermissionGate::live().request(), row.requested) << index;
    // Two requests were made, one directly and one through the gate, so an undecided row expects 2
    // * 1 = 2 prompts and a decided one 0.
    EXPECT_EQ(rowInput.requests(), 2 * row.prompts) << index << ": a prompt only when undecided";
  }
}

TEST_F(AudioPermissionsTest, TheAlwaysGrantedGateTouchesNothing) {
  // With access denied, a gate that looked at the platform would give a different answer from the
  // one expected below.
  input.state = AudioInputAuthorization::denied;
  const MicrophonePermissionGate gate = MicrophonePermissionGate::alwaysGranted();
  EXPECT_EQ(gate.state(), PermissionState::granted);
  EXPECT_TRUE(gate.request());
  // The right answers alone would not show that the platform was left alone, so the counters of
  // the microphone, the privacy service and the system audio must all still be at their start.
  EXPECT_EQ(input.requests(), 0);
  EXPECT_EQ(input.enginesMade(), 0);
  EXPECT_TRUE(privacy.preflights().empty());
  EXPECT_EQ(system.probes(), 0);
}

TEST_F(AudioPermissionsTest, SystemAudioGoesFromThePreflightToTheRequestToTheProbe) {
  struct Row {
    std::optional<int> preflight;
    std::optional<bool> request;
    int probe;
    PermissionState state;
    bool granted;
    bool requested;
    bool probed;
  };
  // A preflight of 0 is granted and 1 is denied; in those rows the later stages hold the opposite
  // answer, so using them by mistake would show. With 2, 7 or no answer the request decides, and
  // only a request without an answer leads to the probe, where 0 grants and 1 does not. The last
  // row has a probe that would grant, but the request's false is final.
  const Row rows[] = {
      {0, false, 1, PermissionState::granted, true, false, false},
      {1, true, 0, PermissionState::denied, false, false, false},
      {2, true, 1, PermissionState::notDetermined, true, true, false},
      {2, std::nullopt, 0, PermissionState::notDetermined, true, true, true},
      {2, std::nullopt, 1, PermissionState::notDetermined, false, true, true},
      {std::nullopt, std::nullopt, 0, PermissionState::notDetermined, true, true, true},
      {7, false, 0, PermissionState::notDetermined, false, true, false},
  };
  for (const Row& row : rows) {
    FakePrivacyService rowPrivacy;
    ScopedPrivacyService scoped(rowPrivacy);
    FakeSystemAudio rowSystem;
    ScopedSystemAudio scopedSystemAudio(rowSystem);
    rowPrivacy.preflightAnswer = row.preflight;
    rowPrivacy.requestAnswer = row.request;
    rowSystem.setProbeAnswer(row.probe);
    const int index = static_cast<int>(&row - rows);
    // The state is read before the request, and the counts below cover both calls. In the rows
    // that preflight settles, neither call may send a request or start a probe.
    EXPECT_EQ(AudioPermissions::systemAudio(), row.state) << index;
    EXPECT_EQ(AudioPermissions::requestSystemAudio(), row.granted) << index;
    EXPECT_EQ(rowPrivacy.requests().size(), row.requested ? 1u : 0u) << index;
    EXPECT_EQ(rowSystem.probes(), row.probed ? 1 : 0) << index;
    EXPECT_EQ(rowPrivacy.preflights().front(), "kTCCServiceAudioCapture");
  }
}

TEST_F(AudioPermissionsTest, AccessibilityIsGrantedOnlyByTrustAndAskingOpensItsPane) {
  privacy.trusted = false;
  // For system audio a preflight of 0 means granted. Here it must not, because trust alone
  // decides.
  privacy.preflightAnswer = 0;
  EXPECT_EQ(AudioPermissions::accessibility(), PermissionState::notDetermined) << "a preflight of 0 without trust";
  EXPECT_FALSE(AudioPermissions::requestAccessibility());
  EXPECT_EQ(privacy.prompts(), 1);
  EXPECT_EQ(workspace.opened(),
            std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});

  // The workspace keeps its list, so the pane opened in the first half is still in it and the
  // count below must stay at 1.
  privacy.trusted = true;
  EXPECT_EQ(AudioPermissions::accessibility(), PermissionState::granted);
  EXPECT_TRUE(AudioPermissions::requestAccessibility());
  EXPECT_EQ(workspace.opened().size(), 1u) << "no pane once trusted";
}

TEST_F(AudioPermissionsTest, EachPaneOpensItsExactURL) {
  AudioPermissions::openSystemSettings(Pane::microphone);
  AudioPermissions::openSystemSettings(Pane::systemAudio);
  AudioPermissions::openSystemSettings(Pane::accessibility);
  // Comparing the whole list also checks the order and that no call opened more than one pane.
  EXPECT_EQ(workspace.opened(), (std::vector<std::string>{
                                    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
                                    "x-apple.systempreferences:com.apple.preference.security?Privacy_AudioCapture",
                                    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
                                }));
}

TEST_F(AudioPermissionsTest, ResetRunsTccutilWithTheServiceAndTheBundleIdentifier) {
  // The fake has no bundle identifier until the test sets one. Without it the method must return
  // before launching anything, hence no attempts.
  EXPECT_FALSE(AudioPermissions::resetAuthorization(Pane::systemAudio)) << "no bundle identifier: nothing to reset";
  EXPECT_EQ(launcher.attempts(), 0);

  info.bundle = "com.vorn.app";
  struct Row {
    Pane pane;
    std::string service;
    ChildProcessExit end;
    bool reset;
  };
  // A reset succeeds only when the tool exits by itself with status 0. Exit status 1 fails, and so
  // does an end by signal 9.
  const Row rows[] = {
      {Pane::systemAudio, "AudioCapture", {ChildProcessExit::Reason::exit, 0}, true},
      {Pane::systemAudio, "AudioCapture", {ChildProcessExit::Reason::exit, 1}, false},
      {Pane::microphone, "Microphone", {ChildProcessExit::Reason::exit, 0}, true},
      {Pane::accessibility, "Accessibility", {ChildProcessExit::Reason::uncaughtSignal, 9}, false},
  };
  for (const Row& row : rows) {
    // Set before the call, because the fake child ends in this way as soon as it is launched.
    launcher.endAtLaunch = row.end;
    EXPECT_EQ(AudioPermissions::resetAuthorization(row.pane), row.reset) << row.service << " " << row.end.status;
    // The launcher is shared by all rows, so the newest child is the one this row started.
    const auto& spec = launcher.children().back()->spec();
    EXPECT_EQ(spec.executable, "/usr/bin/tccutil");
    EXPECT_EQ(spec.arguments, (std::vector<std::string>{"reset", row.service, "com.vorn.app"}));
  }
  // Comes last because the setting stays in force and would make any further launch fail. The
  // method must turn the failure into false instead of passing it on.
  launcher.failWith = ENOENT;
  EXPECT_FALSE(AudioPermissions::resetAuthorization(Pane::microphone)) << "cannot be launched";
}

}  // namespace
}  // namespace vorn
