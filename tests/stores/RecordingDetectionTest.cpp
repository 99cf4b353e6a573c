// Detected meetings: offers, the join prompt's throttle, withdrawals, auto-stop and the
// sharing flag.

#include "RecordingFixture.hpp"

namespace vorn::testing {
namespace {

using joined = DetectionEvent::joined;
using left = DetectionEvent::left;

// Starts the store reading a scripted detection engine, so a test sends joins, leaves and sharing
// events and then looks at the phase and the posted notifications.
class DetectionTest : public RecordingTest {
 protected:
  DetectionTest() { store->startDetection(detection, meetings); }
  // Events are read in a later job. Settling here lets a test check the outcome right after
  // sending.
  void send(DetectionEvent event) {
    detection->send(std::move(event));
    settle();
  }
  std::vector<std::string> prompts() const {
    std::vector<std::string> out;
    for (const auto& line : posted()) {
      // Searching from position 0 accepts the identifier only at the start of the line, so notices
      // about meetings that ended are not counted.
      if (line.rfind("vorn.meeting.joined|", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(DetectionTest, OneJoinPromptPerClientEveryTenMinutes) {
  send(joined{MeetingSource::zoom});
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::zoom});
  EXPECT_EQ(prompts(), std::vector<std::string>{"vorn.meeting.joined|Zoom detected|Open Vorn to start recording this meeting"});
  send(left{MeetingSource::zoom});
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});

  // Ten seconds after the first prompt the offer comes back, but the prompt is held back: the
  // throttle limits the notification and not the phase.
  now = now.addingSeconds(10);
  send(joined{MeetingSource::zoom});
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::zoom});
  EXPECT_EQ(prompts().size(), 1u);
  send(left{MeetingSource::zoom});
  send(joined{MeetingSource::teams});  // another client has its own throttle
  EXPECT_EQ(prompts().size(), 2u);
  send(left{MeetingSource::teams});

  // 10 + 590 makes exactly 600 seconds since the first Zoom prompt, so the limit itself already
  // allows a new one. The silent join at 10 seconds did not restart the wait, or only 590 would
  // have passed.
  now = now.addingSeconds(590);
  send(joined{MeetingSource::zoom});
  EXPECT_EQ(prompts().size(), 3u);
}

TEST_F(DetectionTest, AnotherClientsJoinKeepsTheOfferAndAnyLeaveWithdrawsIt) {
  send(joined{MeetingSource::zoom});
  send(joined{MeetingSource::teams});
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::zoom});
  EXPECT_EQ(prompts().size(), 1u);
  // Teams was never the client on offer, yet its leave withdraws the Zoom offer and removes the
  // delivered prompt.
  send(left{MeetingSource::teams});
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  EXPECT_FALSE(store->detectedPlatformHint());
  EXPECT_EQ(notifications.removedDelivered.back(), "vorn.meeting.joined");
}

TEST_F(DetectionTest, ABrowserMeetingIsNamedByItsPlatform) {
  hint = "Google Meet";
  send(joined{MeetingSource::chrome});
  EXPECT_EQ(prompts().back(), "vorn.meeting.joined|Google Meet detected|Open Vorn to start recording this meeting");
  send(left{MeetingSource::chrome});
  now = now.addingSeconds(600);
  // The hint is still set, but Zoom keeps its own name: the platform hint names only the browser
  // meeting here.
  send(joined{MeetingSource::zoom});
  EXPECT_EQ(prompts().back(), "vorn.meeting.joined|Zoom detected|Open Vorn to start recording this meeting");
}

TEST_F(DetectionTest, ALeaveStopsOnlyARecordingStartedForADetectedMeetingWithAutoStopOn) {
  struct Row {
    const char* name;
    std::optional<MeetingSource> from;
    bool autoStop;
    bool stops;
  };
  for (const Row row : {Row{"manual", std::nullopt, true, false}, Row{"auto-stop off", MeetingSource::zoom, false, false},
                        Row{"auto-stop on", MeetingSource::zoom, true, true}}) {
    SCOPED_TRACE(row.name);
    autoStop = row.autoStop;
    // Cleared for each row, so the check that no meeting-left notice was added looks at this row
    // alone.
    notifications.added.clear();
    if (row.from) send(joined{*row.from});
    const UUID id = record(4, row.from);
    // The leave comes from Teams although the recording was started for Zoom. The last row still
    // stops, so the leaving client need not match the one recorded.
    send(left{MeetingSource::teams});
    EXPECT_EQ(store->isRecording(), !row.stops);
    if (row.stops) {
      // The four recorded seconds are kept as 4000 ms, so an automatic stop saves the take like a
      // manual one.
      EXPECT_EQ(meeting(id)->durationMs, 4000);
      // Named after the client whose meeting ended.
      EXPECT_EQ(posted().back(),
                "vorn.meeting.left|Microsoft Teams ended|Recording stopped and saved — transcribing now");
    } else {
      EXPECT_TRUE(std::none_of(notifications.added.begin(), notifications.added.end(),
                               [](const auto& r) { return r.identifier == "vorn.meeting.left"; }));
      // A recording that outlived the leave is stopped by hand, so every row reaches the idle
      // check and has a transcription to finish.
      store->stop(meetings);
    }
    EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
    settle();
    engine->finish(makeTranscript());
    settle();
  }
}

TEST_F(DetectionTest, AMeetingJoinedDuringARecordingIsOfferedAfterTheStopWithoutAPrompt) {
  record(1);
  send(joined{MeetingSource::zoom});
  EXPECT_TRUE(store->isRecording());
  EXPECT_TRUE(prompts().empty());
  // A simulated detection during a recording changes nothing: the offer after the stop is still
  // Zoom, from the real join, and not Teams.
  store->simulateDetection(MeetingSource::teams);
  EXPECT_TRUE(store->isRecording());
  store->stop(meetings);
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::zoom});
  EXPECT_TRUE(prompts().empty());
  settle();
}

TEST_F(DetectionTest, SharingIsPublishedOnlyWhenItChanges) {
  int changes = 0;
  auto subscription = store->isSharing.observe([&](bool) { ++changes; });
  send(DetectionEvent::sharingStarted{MeetingSource::zoom});
  send(DetectionEvent::sharingStarted{MeetingSource::teams});
  EXPECT_TRUE(store->isSharing.value());
  send(DetectionEvent::sharingStopped{MeetingSource::meet});
  send(DetectionEvent::sharingStopped{MeetingSource::meet});
  EXPECT_FALSE(store->isSharing.value());
  // The first start and the first stop count one change each, and the repeats add none. Observing
  // does not report the current value either, or the count would be 3. Sharing is one flag for all
  // clients, as a Meet stop ends what Zoom and Teams started.
  EXPECT_EQ(changes, 2);
}

TEST_F(DetectionTest, ASecondStartReplacesTheFirstConsumer) {
  auto second = std::make_shared<ScriptedDetection>();
  store->startDetection(second, meetings);
  send(joined{MeetingSource::zoom});  // on the first engine: no longer read
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  // Sent on the second engine directly, so it needs its own settle(): the send() helper only
  // reaches the first one.
  second->send(joined{MeetingSource::teams});
  settle();
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::teams});
  second->finish();
  settle();
}

TEST_F(DetectionTest, ReleasingTheStoreEndsItsReadingOfDetection) {
  send(joined{MeetingSource::zoom});
  // First shows that the store was reading, so the later check reflects the release and not a
  // reader that never started.
  EXPECT_FALSE(detection->unread());
  store.reset();
  settle();
  // No event is sent after the reset, so the reading has to end through the release alone.
  EXPECT_TRUE(detection->unread()) << "the polling would go on until the next event";
}

}  // namespace
}  // namespace vorn::testing
