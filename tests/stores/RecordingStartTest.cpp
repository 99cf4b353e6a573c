// Starting a recording: permission, the meeting row, attribution to a detected meeting,
// a running transcription giving way, a failed engine start rolled back, pause and mute,
// the elapsed tick, the levels and the system-track notice.

#include "RecordingFixture.hpp"
#include "Stores/LanguageMismatchTrigger.hpp"

namespace vorn::testing {
namespace {

// Expected word for word in two places, the failure shown by the store and the body of the
// notification, and for both ways of being denied: by the permission check and by the engine.
const std::string kDenied =
    "Vorn records your voice through the microphone, but access was denied. Enable it in System Settings › Privacy & "
    "Security › Microphone, then start again.";

using Recording = RecordingPhase::recording;

// The language check hooks into the store the way it does into the import queue.
static_assert(TranscriptReadyHookStore<RecordingStore>);

TEST_F(RecordingTest, AFreshStoreIsIdleAndTheDemoTouchesNothingElse) {
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  EXPECT_EQ(store->liveCaptionsState.value(), LiveCaptionsState::off);
  EXPECT_FALSE(store->activeMeetingID.value());
  EXPECT_TRUE(store->liveUtterances.value().empty());
  EXPECT_FALSE(store->currentCaption());
  // Building a store starts no task; nothing is waiting before the first recording or detection.
  EXPECT_EQ(Parking::taskCount(), 0u);

  const UUID shown = UUID::random();
  // The demo sets only the published values. It is loaded as paused, which still counts as
  // recording, and leaves neither a meeting row nor an engine call.
  store->loadDemoRecording(true, 42, {0.5, 0.25}, CaptureSourceKind::microphoneAndSystem{}, shown, true,
                           {{LiveTrack::microphone, LivePartial{1200, "hello"}}});
  EXPECT_EQ(store->phase.value(), (Recording{true}));
  EXPECT_TRUE(store->isRecording());
  EXPECT_EQ(store->elapsedSeconds.value(), 42);
  EXPECT_EQ(store->activeMeetingID.value(), shown);
  EXPECT_TRUE(meetings->meetings.value().empty());
  EXPECT_TRUE(capture->calls().empty());
}

TEST_F(RecordingTest, DetectedSourceNameShowsTheHintOnlyForBrowsers) {
  hint = "Google Meet";
  store->startDetection(detection, meetings);
  detection->send(DetectionEvent::joined{MeetingSource::chrome});
  settle();
  EXPECT_EQ(store->detectedSourceName(MeetingSource::chrome), "Google Meet");
  // The provider ignores its argument and would give the same hint for Zoom, so it is the store
  // that limits hints to browsers.
  EXPECT_EQ(store->detectedSourceName(MeetingSource::zoom), "Zoom");
}

TEST_F(RecordingTest, PermissionDecidesWhetherTheRecordingBegins) {
  struct Row {
    const char* name;
    PermissionState state;
    bool grant;
    bool records;
  };
  // The first two rows have to ask and differ only in the answer; the third is denied already, so
  // its `grant` plays no part.
  for (const Row row : {Row{"asked, granted", PermissionState::notDetermined, true, true},
                        Row{"asked, refused", PermissionState::notDetermined, false, false},
                        Row{"denied", PermissionState::denied, false, false}}) {
    SCOPED_TRACE(row.name);
    permission = row.state;
    grant = row.grant;
    // The rows share one store and one notification centre, so what the previous row left is
    // cleared first.
    notifications.added.clear();
    store->startFailure.set(std::nullopt);

    // No id in any row, not even the granted one: the answer arrives later, and the meeting
    // appears only after the settle.
    EXPECT_FALSE(store->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings));
    settle();
    if (row.records) {
      ASSERT_TRUE(store->activeMeetingID.value());
      EXPECT_TRUE(meeting(*store->activeMeetingID.value()));
      EXPECT_FALSE(store->startFailure.value());
      // Stopped at 0 s, this recording leaves no meeting behind, which the next row relies on when
      // it expects an empty list.
      store->stop(meetings);
      settle();
      continue;
    }
    EXPECT_FALSE(store->isRecording());
    EXPECT_TRUE(meetings->meetings.value().empty());
    ASSERT_TRUE(store->startFailure.value());
    EXPECT_EQ(store->startFailure.value()->message, kDenied);
    EXPECT_TRUE(store->startFailure.value()->isPermission);
    // Permission is settled before a row is created, so there is no meeting to roll back.
    EXPECT_FALSE(store->startFailure.value()->rolledBackMeetingID);
    EXPECT_EQ(posted(), std::vector<std::string>{"vorn.capture.failed|Recording couldn't start|" + kDenied});
  }
}

TEST_F(RecordingTest, StartWhileRecordingReturnsTheRunningMeetingAndChangesNothing) {
  const UUID first = record(1);
  const auto calls = capture->calls();
  // The second request differs in source and in meeting, so any trace of it would show up in the
  // checks below.
  EXPECT_EQ(store->start(CaptureSourceKind::microphoneAndSystem{}, MeetingSource::zoom, meetings), first);
  settle();
  EXPECT_EQ(capture->calls(), calls);
  EXPECT_EQ(meetings->meetings.value().size(), 1u);
  EXPECT_EQ(store->elapsedSeconds.value(), 1);
  EXPECT_EQ(store->activeSource.value(), CaptureSourceKind(CaptureSourceKind::microphoneOnly{}));
}

// Uses a store of its own with most callbacks left null, which shows that a plain recording needs
// none of them.
TEST_F(RecordingTest, AManualStartMakesAManualMeetingWithTheMicrophoneOpen) {
  int asked = 0;
  auto made = RecordingStore::make(capture, engine, nullptr, {[] { return PermissionState::granted; }, nullptr},
                                   nullptr, nullptr, MeetingMuteSyncGate::disabled(), [&] {
                                     // Would answer "start muted". The count of 0 below shows that
                                     // a manual recording does not even ask, so the microphone
                                     // stays open.
                                     ++asked;
                                     return true;
                                   });
  made->wallClock = [this] { return now; };
  const auto id = made->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings);
  settle();
  ASSERT_TRUE(id);
  const Meeting m = *meeting(*id);
  EXPECT_EQ(m.source, MeetingSource::manual);
  EXPECT_EQ(m.state, MeetingState::recording{});
  // The character before AM is a narrow no-break space, as in current English time formats; an
  // ordinary space would not match. The date is the fixture's `now` in UTC.
  EXPECT_EQ(m.title, "Manual Recording Jan 1, 12:00\u202fAM");
  EXPECT_EQ(m.startedAt, now);
  // The language used when no preference is stored.
  EXPECT_EQ(m.language, TranscriptionLanguage::chineseMixed);
  EXPECT_FALSE(made->micMuted.value());
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(capture->calls(), (std::vector<std::string>{"start:microphoneOnly", "started"}));
  EXPECT_EQ(events("recording", "start").size(), 1u);
  // The fixture's destructor looks after `store` only, so this second one is stopped here.
  made->stop(meetings);
  settle();
}

TEST_F(RecordingTest, AnOfferedMeetingIsTakenAndStartsMutedWhenAsked) {
  muteAtStart = true;
  defaults->set(Prefs::Keys::transcriptionLanguage, "english");
  store->simulateDetection(MeetingSource::zoom);
  // No source is passed; the store takes it from the meeting it has on offer, which is why title,
  // source and log all say Zoom.
  const auto id = store->start(CaptureSourceKind::microphoneAndSystem{}, std::nullopt, meetings);
  settle();
  ASSERT_TRUE(id);
  const Meeting m = *meeting(*id);
  EXPECT_EQ(m.source, MeetingSource::zoom);
  EXPECT_EQ(m.title.rfind("Zoom ", 0), 0u) << m.title;
  EXPECT_EQ(m.language, TranscriptionLanguage::english);
  EXPECT_TRUE(store->micMuted.value());
  // The mute follows "started", as a separate call once the engine runs.
  EXPECT_EQ(capture->calls(),
            (std::vector<std::string>{"start:microphoneAndSystem", "started", "mute:microphone:on"}));
  // Taking the offer also withdraws its notification.
  EXPECT_EQ(notifications.removedDelivered, std::vector<std::string>{"vorn.meeting.joined"});
  const auto logged = events("recording", "start");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("source=zoom capture=microphoneAndSystem detected=true language=english"), std::string::npos)
      << logged[0];
}

// The engine serves one job at a time here: a running transcription is cancelled and queued again
// when a recording starts, and must run again even if that recording fails.
TEST_F(RecordingTest, ARunningTranscriptionGivesWayAndResumesWhenTheStartFails) {
  Meeting stored = makeMeeting("Stored", 1000);
  stored.sessionPath = (temp / "stored" / "audio").string();
  meetings->add(stored);
  ASSERT_TRUE(store->retranscribe(stored, meetings));
  settle();
  ASSERT_EQ(engine->calls().size(), 1u);

  capture->failNextStart(std::make_exception_ptr(CaptureError::microphoneSilent()));
  const auto id = store->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings);
  ASSERT_TRUE(id);
  // Checked before settle(): the meeting gives way inside start() itself, not in a later task.
  EXPECT_EQ(stageOf(stored.id), "Waiting for current recording to finish");
  ASSERT_EQ(events("recording", "yield").size(), 1u);
  // The count includes the meeting that has just given way.
  EXPECT_NE(events("recording", "yield")[0].find("queued=1"), std::string::npos);
  settle();

  // The engine start failed: the row goes, the failure is shown, and the queue moves on.
  EXPECT_FALSE(store->isRecording());
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  EXPECT_FALSE(meeting(*id));
  ASSERT_TRUE(store->startFailure.value());
  EXPECT_EQ(store->startFailure.value()->message,
            "Recording couldn't start: The microphone delivered no audio — the input device may be busy or switching. "
            "Please try again.");
  EXPECT_FALSE(store->startFailure.value()->isPermission);
  // Names the removed row, so whoever shows the failure can tell which meeting is gone.
  EXPECT_EQ(store->startFailure.value()->rolledBackMeetingID, id);
  EXPECT_EQ(notifications.added.back().identifier, "vorn.capture.failed");
  EXPECT_EQ(notifications.added.back().title, "Recording couldn't start");
  EXPECT_EQ(events("recording", "start.rollback").size(), 1u);
  EXPECT_EQ(events("recording", "retranscribe.cancelled").size(), 1u);
  EXPECT_EQ(settled, 2);  // the cancelled run, then the rollback
  // The first call was the cancelled run, the second is the same meeting starting over.
  ASSERT_EQ(engine->calls().size(), 2u);
  EXPECT_EQ(stageOf(stored.id), "Waiting in queue");
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(stored.id)->state, MeetingState::pendingSummary{});
}

// The permission check passes here, but the engine reports denied access. The user sees the same
// text as for a refusal, with the difference that a row had been created and is rolled back.
TEST_F(RecordingTest, AnEngineThatReportsDeniedAccessRollsBackAsAPermissionFailure) {
  store->simulateDetection(MeetingSource::teams);
  store->startDetection(detection, meetings);
  detection->send(DetectionEvent::joined{MeetingSource::teams});
  settle();
  capture->failNextStart(std::make_exception_ptr(CaptureError::microphonePermissionDenied()));
  const auto id = store->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings);
  settle();
  // The detected meeting is still going on, so the store returns to offering it instead of
  // becoming idle.
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::teams});
  ASSERT_TRUE(store->startFailure.value());
  EXPECT_EQ(store->startFailure.value()->message, kDenied);
  EXPECT_TRUE(store->startFailure.value()->isPermission);
  EXPECT_EQ(store->startFailure.value()->rolledBackMeetingID, id);
  EXPECT_TRUE(meetings->meetings.value().empty());
}

TEST_F(RecordingTest, PauseAndMuteDoNothingWhenNotRecording) {
  store->togglePause();
  store->toggleMute(LiveTrack::microphone);
  settle();
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  EXPECT_FALSE(store->micMuted.value());
  // The store turns both requests away itself, before the engine is called.
  EXPECT_TRUE(capture->calls().empty());
}

TEST_F(RecordingTest, TheMicrophoneMuteIsMirroredIntoTheClientOnEveryFlip) {
  record(0, MeetingSource::feishu);
  EXPECT_EQ(store->muteSyncTarget(), MeetingSource::feishu);
  store->toggleMute(LiveTrack::microphone);
  store->toggleMute(LiveTrack::microphone);
  store->toggleMute(LiveTrack::system);
  settle();
  // Two flips, two posts: muting and unmuting each send one. Muting the system track sends none,
  // as the client only mirrors the microphone.
  EXPECT_EQ(posts(), (std::vector<MeetingSource>{MeetingSource::feishu, MeetingSource::feishu}));
  EXPECT_EQ(capture->calls(), (std::vector<std::string>{"start:microphoneOnly", "started", "mute:microphone:on",
                                                        "mute:microphone:off", "mute:system:on"}));
  // The gate is asked each time, so switching the setting off works in the middle of a recording.
  muteSyncOn = false;
  EXPECT_FALSE(store->muteSyncTarget());
  store->stop(meetings);
  settle();
  EXPECT_FALSE(store->muteSyncTarget());
}

// The setting is on, yet Zoom is no target, so the mute stays within the recording.
TEST_F(RecordingTest, NoClientIsMutedWithoutAMuteControl) {
  record(0, MeetingSource::zoom);
  EXPECT_FALSE(store->muteSyncTarget());
  store->toggleMute(LiveTrack::microphone);
  settle();
  EXPECT_TRUE(posts().empty());
}

// 2 s, then 5 s paused, then 3 s give 5 and not 10. After the stop two more seconds leave the
// count at 5.
TEST_F(RecordingTest, TheTickCountsOnlyUnpausedSeconds) {
  record(2);
  store->togglePause();
  tick(5);
  EXPECT_EQ(store->elapsedSeconds.value(), 2);
  store->togglePause();
  tick(3);
  EXPECT_EQ(store->elapsedSeconds.value(), 5);
  EXPECT_EQ(capture->calls(), (std::vector<std::string>{"start:microphoneOnly", "started", "pause", "resume"}));
  store->stop(meetings);
  tick(2);
  EXPECT_EQ(store->elapsedSeconds.value(), 5);
  // A recording of 5 s is kept and transcribed, so the scripted engine is given its result before
  // the test ends.
  engine->finish(makeTranscript());
  settle();
}

// Observers hear of changes only. An equal value is dropped, and levels that arrive during a pause
// are ignored.
TEST_F(RecordingTest, LevelsArePublishedOnlyWhenTheyChange) {
  record();
  std::vector<CaptureLevels> seen;
  auto subscription = store->levels.observe([&](const CaptureLevels& value) { seen.push_back(value); });
  capture->sendLevels({0.5, 0.1});
  settle();
  capture->sendLevels({0.5, 0.1});
  settle();
  store->togglePause();
  for (double level : {0.7, 0.8, 0.9}) {
    // Settled one by one, so each value reaches the store by itself and would be seen if it were
    // published.
    capture->sendLevels({level, level});
    settle();
  }
  store->togglePause();
  capture->sendLevels({0.3, 0.2});
  settle();
  // The pause publishes a single zero, so the meter does not freeze at its last level. The second
  // 0.5 and the three values sent while paused are absent.
  EXPECT_EQ(seen, (std::vector<CaptureLevels>{{0.5, 0.1}, {0, 0}, {0.3, 0.2}}));
  store->stop(meetings);
  settle();
  EXPECT_EQ(store->levels.value(), (CaptureLevels{0, 0}));
}

TEST_F(RecordingTest, TheSystemTrackNoticeFollowsTheEngine) {
  // Set before the recording begins, because the store asks for this first notice when it starts;
  // later ones come through the stream.
  capture->degradation = CaptureDegradation{"System audio track failed to start — recording microphone only", false};
  record();
  ASSERT_TRUE(store->systemTrackNotice.value());
  EXPECT_EQ(store->systemTrackNotice.value()->message,
            "System audio track failed to start — recording microphone only");

  // An empty value means the trouble is over and clears the notice.
  capture->sendDegradation(std::nullopt);
  settle();
  EXPECT_FALSE(store->systemTrackNotice.value());
  capture->sendDegradation(CaptureDegradation{"System audio recording not authorized", true});
  settle();
  EXPECT_TRUE(store->systemTrackNotice.value()->isPermission);
  // Two notices were shown during this recording, but only one `degraded` event is logged.
  EXPECT_EQ(events("recording", "degraded").size(), 1u);
  EXPECT_EQ(events("recording", "degradation-cleared").size(), 1u);
  store->stop(meetings);
  settle();
  // A notice belongs to its recording and goes with it, even though the engine never cleared it.
  EXPECT_FALSE(store->systemTrackNotice.value());
}

}  // namespace
}  // namespace vorn::testing
