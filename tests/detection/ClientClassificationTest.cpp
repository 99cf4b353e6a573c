/*
 * Checks the verdict on a meeting client (absent, present, in a meeting or sharing), given its
 * profile and one hand-built snapshot. The verdict climbs in steps: a process with a fitting
 * bundle identifier makes the client present, audio activity together with the assertion a profile
 * may demand makes it a meeting, and capture attributions or windows turn that into sharing. A
 * second test takes the assertion match apart, because the Zoom and Teams verdicts depend on it.
 */
#include <gtest/gtest.h>

#include "DetectionTestSupport.hpp"
#include "Engines/Detection/AudioProcessMeetingAdapter.hpp"
#include "Engines/Detection/MeetingClientCatalog.hpp"

namespace vorn {
namespace {

using testing::assertion;
using testing::process;
using Snapshot = MeetingProbeSnapshot;
using Presence = ClientMeetingPresence;

const Presence kAbsent = Presence::absent{};
const Presence kPresent = Presence::present{};
// The flag is `sharing`, so a meeting with and without it are unequal verdicts and a row has to
// name the right one.
const Presence kIn = Presence::inMeeting{false};
const Presence kSharing = Presence::inMeeting{true};

// Spells a verdict for failure messages. `sharing` is read through the pointer from `as`, which is
// null for the other two kinds.
std::string name(const Presence& p) {
  if (const auto* m = p.as<Presence::inMeeting>()) return m->sharing ? "inMeeting(sharing)" : "inMeeting";
  return p.is<Presence::absent>() ? "absent" : "present";
}

// Changes a copy of the Feishu profile. That profile reaches a meeting without an assertion, so
// the audio criterion alone decides the rows built on it.
MeetingClientProfile withCriterion(AudioActivityCriterion criterion) {
  MeetingClientProfile p = MeetingClientCatalog::feishu();
  p.criterion = criterion;
  return p;
}

const Snapshot::Screen kScreen{.width = 1000, .height = 1000};

TEST(ClientClassificationTest, Verdicts) {
  struct Row {
    const char* row;
    // Held by value, so that altered copies and catalog entries can stand in the same table.
    MeetingClientProfile profile;
    Snapshot snapshot;
    Presence expected;
  };
  // The three flags after the process id are running, input and output, in that order; those left
  // out in the rows below count as false.
  const auto zoomAudio = process("us.zoom.xos", 40, true, true, true);
  // Input without the running flag: enough for Teams' microphone criterion, so the Teams rows turn
  // on the assertion alone.
  const auto teamsMic = process("com.microsoft.teams2.helper", 50, false, true, false);
  const auto& zoom = MeetingClientCatalog::zoom();
  const auto& teams = MeetingClientCatalog::teams();
  const auto& tencent = MeetingClientCatalog::tencent();
  const auto& feishu = MeetingClientCatalog::feishu();
  // Windows are tied to a client through the process id of their owner, so this one counts in rows
  // where the client's process is 40.
  const Snapshot::Window bigHigh{.ownerPID = 40, .layer = 96, .width = 1000, .height = 1000};

  // Bundle identifiers match by prefix and by case: "us.zoom.xo" is too short and "US.ZOOM.XOS"
  // differs, so neither is Zoom. Assertions are not tied to the audio process: Teams records as 50
  // while 51 holds the assertion. A known attribution list settles sharing even when empty;
  // windows are consulted when it is missing. For Tencent a window needs layer 20 or higher and
  // 0.8 of the screen, so 800 by 1000 at layer 20 shares, while layer 19 or a width of 100 (0.1)
  // does not. Feishu has no ratio, so a window of 1 by 1 is enough.
  const Row rows[] = {
      {"no process of the client, whatever else matches", zoom,
       Snapshot{.audioProcesses = {process("us.zoom.xo", 1, true), process("US.ZOOM.XOS", 2, true)},
                .powerAssertions = {assertion("zoom.us", 40, "", "NoDisplaySleepAssertion")},
                .screenCaptureAttributions = std::vector<std::string>{"us.zoom.xos"},
                .windows = {bigHigh},
                .screen = kScreen},
       kAbsent},
      {"anyAudioIO: isRunning alone suffices", withCriterion(AudioActivityCriterion::anyAudioIO),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 1, true)}}, kIn},
      {"anyAudioIO: input without isRunning is not activity", withCriterion(AudioActivityCriterion::anyAudioIO),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 1, false, true, true)}}, kPresent},
      {"capturingMic: input alone suffices", withCriterion(AudioActivityCriterion::capturingMic),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron.h", 1, false, true)}}, kIn},
      {"capturingMic: output only is present", withCriterion(AudioActivityCriterion::capturingMic),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 1, true, false, true)}}, kPresent},
      {"duplexAudio: both directions on one process", withCriterion(AudioActivityCriterion::duplexAudio),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 1, true, false, true),
                                   process("com.electron.lark.iron", 2, true, true, true)}},
       kIn},
      {"duplexAudio: split over two processes is not enough", withCriterion(AudioActivityCriterion::duplexAudio),
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 1, true, true, false),
                                   process("com.electron.lark.iron.x", 2, true, false, true)}},
       kPresent},
      {"teams: microphone without a call assertion", teams,
       Snapshot{.audioProcesses = {teamsMic},
                .powerAssertions = {assertion("MSTeams", 51, "Audio playing", "NoIdleSleepAssertion")}},
       kPresent},
      {"teams: call assertion by process name", teams,
       Snapshot{.audioProcesses = {teamsMic},
                .powerAssertions = {assertion("MSTeams", 51, "Call in progress", "NoIdleSleepAssertion")}},
       kIn},
      {"teams: call assertion by bundle, any process name", teams,
       Snapshot{.audioProcesses = {teamsMic},
                .powerAssertions = {assertion("Other", 51, "call in progress", "NoIdleSleepAssertion",
                                              "com.microsoft.teams2.main")}},
       kIn},
      {"teams: the right name held by another client", teams,
       Snapshot{.audioProcesses = {teamsMic},
                .powerAssertions = {assertion("zoom.us", 51, "call in progress", "NoIdleSleepAssertion")}},
       kPresent},
      {"zoom: a type outside the signature", zoom,
       Snapshot{.audioProcesses = {zoomAudio},
                .powerAssertions = {assertion("zoom.us", 40, "", "PreventUserIdleSystemSleep")}},
       kPresent},
      {"zoom: its display-sleep assertion", zoom,
       Snapshot{.audioProcesses = {zoomAudio},
                .powerAssertions = {assertion("zoom.us", 40, "", "NoDisplaySleepAssertion")}},
       kIn},
      {"attributions known and empty beat a sharing window", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .screenCaptureAttributions = std::vector<std::string>{},
                .windows = {bigHigh},
                .screen = kScreen},
       kIn},
      {"attribution by prefix", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .screenCaptureAttributions = std::vector<std::string>{"com.apple.x", "com.tencent.meeting.share"}},
       kSharing},
      {"chrome never shares by windows", MeetingClientCatalog::chrome(),
       Snapshot{.audioProcesses = {process("com.google.Chrome.helper", 40, true, true)},
                .powerAssertions = {assertion("Google Chrome", 41, "WebRTC has active PeerConnections",
                                              "PreventUserIdleSystemSleep")},
                .windows = {bigHigh},
                .screen = kScreen},
       kIn},
      {"window at the minimum layer covering exactly the ratio", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .windows = {{.ownerPID = 40, .layer = 20, .width = 800, .height = 1000}},
                .screen = kScreen},
       kSharing},
      {"window one layer too low", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .windows = {{.ownerPID = 40, .layer = 19, .width = 1000, .height = 1000}},
                .screen = kScreen},
       kIn},
      {"small floating window high up", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .windows = {{.ownerPID = 40, .layer = 1001, .width = 100, .height = 1000}},
                .screen = kScreen},
       kIn},
      {"no screen: no window counts under a ratio", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)}, .windows = {bigHigh}}, kIn},
      {"no ratio: any high window counts, no screen needed", feishu,
       Snapshot{.audioProcesses = {process("com.electron.lark.iron", 40, true)},
                .windows = {{.ownerPID = 40, .layer = 20, .width = 1, .height = 1}}},
       kSharing},
      {"a big high window of another process", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true)},
                .windows = {{.ownerPID = 41, .layer = 96, .width = 1000, .height = 1000}},
                .screen = kScreen},
       kIn},
      {"windows of idle client processes count too", tencent,
       Snapshot{.audioProcesses = {process("com.tencent.meeting", 40, true), process("com.tencent.meeting.x", 42, false)},
                .windows = {{.ownerPID = 42, .layer = 96, .width = 1000, .height = 1000}},
                .screen = kScreen},
       kSharing},
  };
  for (const Row& row : rows) {
    const AudioProcessMeetingAdapter adapter(row.profile);
    // The verdict comes from this one snapshot, with no memory of earlier ones, so the order of
    // the rows does not matter.
    const Presence verdict = adapter.classify(row.snapshot);
    EXPECT_EQ(verdict, row.expected) << row.row << ": got " << name(verdict);
  }
}

// A match needs two things of the same assertion: who holds it, by bundle prefix or exact process
// name, and what kind it is, by a keyword in its name or by its type.
TEST(ClientClassificationTest, AssertionSignatureIdentityThenKind) {
  // Keywords are given in lower case and found whatever the case of the assertion's name, so
  // "WebRTC call" and "peerConnection" both fit. The type "X" in the rows fits nothing, which
  // leaves the decision to the keyword.
  const AssertionSignature signature{.bundlePrefixes = {"com.tinyspeck.slackmacgap"},
                                     .processNames = {"Slack"},
                                     .nameKeywords = {"webrtc", "peerconnection"},
                                     .types = {"NoIdleSleepAssertion"}};
  struct Row {
    const char* row;
    Snapshot::PowerAssertion assertion;
    bool matches;
  };
  // The checks after the loop pick rows by index, so adding or moving a row here means adjusting
  // them. Row 3 has both the keyword and the type and still fails, because "Slack Helper" is not
  // exactly "Slack".
  const Row rows[] = {
      {"upper-case name, lower-case keyword", assertion("Slack", 1, "WebRTC call", "X"), true},
      {"no bundle: process name alone", assertion("Slack", 1, "", "NoIdleSleepAssertion"), true},
      {"bundle prefix with another name", assertion("Helper", 1, "peerConnection", "X", "com.tinyspeck.slackmacgap.h"),
       true},
      {"process name must be equal, not a prefix", assertion("Slack Helper", 1, "webrtc", "NoIdleSleepAssertion"), false},
      {"bundle of someone else", assertion("Other", 1, "webrtc", "X", "com.google.Chrome"), false},
      {"identified, wrong kind", assertion("Slack", 1, "audio playing", "PreventUserIdleSystemSleep"), false},
  };
  for (const Row& row : rows) EXPECT_EQ(signature.matches(row.assertion), row.matches) << row.row;
  // One matching assertion in the snapshot is enough.
  EXPECT_TRUE(signature.satisfied(Snapshot{.powerAssertions = {rows[1].assertion}}));
  // Row 3 has the right kind but the wrong holder, and row 5 the right holder but the wrong kind.
  // Halves from two assertions must not add up to a match.
  EXPECT_FALSE(signature.satisfied(Snapshot{.powerAssertions = {rows[3].assertion, rows[5].assertion}}));
}

}  // namespace
}  // namespace vorn
