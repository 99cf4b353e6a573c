// Stopping a recording: short takes discarded, kept ones transcribed in the one slot,
// every outcome of the transcription, the queue of meetings that gave way, and
// re-transcription.

#include "RecordingFixture.hpp"
#include "Audio/RealCaptureEngine.hpp"
#include "Platform/Fake/FakeAudioInput.hpp"
#include "Platform/Fake/FakeSystemAudio.hpp"
#include "support/WriteFaults.hpp"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// The discard has two halves, and the gate on the engine's stop separates them. The meeting's row,
// the phase and the notice change inside stop() itself, while the folder on disk goes only after
// the engine has let go of it.
TEST_F(RecordingTest, ATakeUnderThreeSecondsIsDeletedAndItsFolderRemovedOnceTheEngineStopped) {
  const fs::path session = sessionsRoot() / "SHORT";
  fs::create_directories(session / "audio");
  // The engine answers with the inner audio folder, yet the later check is on its parent, so
  // removing only the audio folder would fail the test.
  capture->answerNextStop(session / "audio");
  capture->setRunningFolder(session / "audio");
  const UUID id = record(2);
  // The row knows its audio from the start, so a crash would leave it with its meeting.
  EXPECT_EQ(meeting(id)->sessionPath, (session / "audio").string());
  // With the hold closed the engine's stop cannot complete, so the settle() below runs everything
  // else and the folder must still be there.
  capture->stopHold.close();

  EXPECT_FALSE(store->stop(meetings));
  EXPECT_FALSE(meeting(id));
  ASSERT_TRUE(store->shortDiscard.value());
  EXPECT_EQ(store->shortDiscard.value()->discardedMeetingID, id);
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(store->phase.value(), RecordingPhase::idle{});
  settle();
  EXPECT_TRUE(fs::exists(session)) << "removed before the engine stopped";

  capture->stopHold.open();
  settle();
  EXPECT_FALSE(fs::exists(session));
  // Still one: the half that ran after the engine stopped must not announce the end a second time.
  EXPECT_EQ(settled, 1);
  EXPECT_TRUE(engine->calls().empty());
  ASSERT_EQ(events("recording", "discard.tooShort").size(), 1u);
  EXPECT_NE(events("recording", "discard.tooShort")[0].find("seconds=2"), std::string::npos);
}

// Three seconds is the first length that is kept, so the limit is inclusive: 2 is discarded in the
// test above, 3 goes on to the engine.
TEST_F(RecordingTest, ThreeSecondsAreKeptAndTranscribed) {
  store->asrContextProvider = [](const UUID&) { return std::string("Vorn, Kestrel"); };
  const UUID id = record(3);
  const auto stopped = store->stop(meetings);
  EXPECT_EQ(stopped, id);
  // Before the engine has even stopped, the meeting shows its length and its place.
  EXPECT_EQ(meeting(id)->durationMs, 3000);
  EXPECT_EQ(meeting(id)->state, (MeetingState::processing{0, "Waiting in queue"}));
  // The active meeting is cleared by stop() itself, before any settle(), although the
  // transcription has yet to begin.
  EXPECT_FALSE(store->activeMeetingID.value());
  settle();

  ASSERT_EQ(engine->calls().size(), 1u);
  const auto call = engine->calls()[0];
  ASSERT_TRUE(meeting(id)->sessionPath);
  EXPECT_EQ(call.audio, fs::path(*meeting(id)->sessionPath));
  EXPECT_TRUE(fs::exists(call.audio));
  EXPECT_EQ(call.context, "Vorn, Kestrel");
  EXPECT_EQ(call.voiceprints, 2u);
  EXPECT_EQ(call.meeting, id);
  EXPECT_EQ(mixdowns(), std::vector<fs::path>{call.audio});

  engine->report({0.5, "Transcribing"});
  settle();
  EXPECT_EQ(meeting(id)->state, (MeetingState::processing{0.5, "Transcribing"}));
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(id)->state, MeetingState::pendingSummary{});
  EXPECT_EQ(meetings->transcript(id)->utterances.size(), 3u);
  EXPECT_EQ(ready, std::vector<UUID>{id});
  EXPECT_EQ(settled, 1);
  EXPECT_EQ(posted().back(), "vorn.transcript.done|Transcription complete|" + meeting(id)->title);
  EXPECT_EQ(capture->calls().back(), "stopped");

  // A report that was still on its way changes nothing any more.
  engine->report({0.9, "Transcribing"});
  // Settling gives the late report its chance to arrive; without it the check below would pass
  // even if the report could still overwrite the finished state.
  settle();
  EXPECT_EQ(meeting(id)->state, MeetingState::pendingSummary{});
}

// One second, eight paused, then one more makes 2 s recorded, which is under the limit and
// discarded. Counting the pause would make 10 s and keep the meeting.
TEST_F(RecordingTest, PausedTimeDoesNotCountTowardsTheLength) {
  const UUID id = record(1);
  store->togglePause();
  tick(8);
  store->togglePause();
  tick(1);
  EXPECT_FALSE(store->stop(meetings));
  EXPECT_FALSE(meeting(id));
  settle();
}

TEST_F(RecordingTest, StopWhilePausedOrDuringADetectedMeeting) {
  store->startDetection(detection, meetings);
  detection->send(DetectionEvent::joined{MeetingSource::teams});
  settle();
  const UUID id = record(4);
  store->togglePause();
  EXPECT_EQ(store->stop(meetings), id);
  // The phase falls back to the detected meeting and not to idle, because detection has not
  // reported that the Teams meeting ended.
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::teams});
  // A second stop finds no recording, so it returns nothing although a meeting is still detected.
  EXPECT_FALSE(store->stop(meetings));
  settle();
  engine->finish(makeTranscript());
  settle();
}

// A detected meeting is not a recording. Stop must leave the phase alone, post no discard notice
// and not call the settled hook.
TEST_F(RecordingTest, StopChangesNothingWhenNothingRecords) {
  store->simulateDetection(MeetingSource::zoom);
  EXPECT_FALSE(store->stop(meetings));
  EXPECT_EQ(store->phase.value(), RecordingPhase::detected{MeetingSource::zoom});
  EXPECT_FALSE(store->shortDiscard.value());
  EXPECT_EQ(settled, 0);
}

TEST_F(RecordingTest, EveryOutcomeOfTheTranscriptionHasItsState) {
  struct Row {
    const char* name;
    // Arms the fault and runs before the recording starts; null when the row needs none.
    std::function<void(RecordingTest&)> before;
    // Ends the transcription from the engine's side; null for the rows where the capture yields no
    // audio and the meeting fails without an answer from the engine.
    std::function<void(RecordingTest&)> engineOutcome;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"no audio folder", [](RecordingTest& t) { t.capture->answerNextStop(std::nullopt); }, nullptr,
       "Recording capture failed — no audio was saved"},
      {"stop throws", [](RecordingTest& t) { t.capture->failNextStop(std::make_exception_ptr(std::runtime_error("x"))); },
       nullptr, "Recording capture failed — no audio was saved"},
      {"save refused", [](RecordingTest& t) { failNthWrite(t.database, "utterances", 1); },
       [](RecordingTest& t) { t.engine->finish(makeTranscript()); },
       "Transcript couldn't be saved — free up disk space, then use Re-transcribe"},
      {"engine error", nullptr,
       [](RecordingTest& t) { t.engine->fail(std::make_exception_ptr(std::runtime_error("model crashed"))); },
       "Transcription failed: model crashed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the hook records start afresh here and the checks below speak
    // for one row alone.
    ready.clear();
    settled = 0;
    if (row.before) row.before(*this);
    const UUID id = record(3);
    store->stop(meetings);
    settle();
    if (row.engineOutcome) row.engineOutcome(*this);
    settle();
    EXPECT_EQ(reasonOf(id), row.reason);
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(settled, 1);
    // The database is shared too, so write faults are cleared before the next row records.
    clearWriteFaults(database, "utterances");
  }
  // The logs are counted over the whole table: the first two rows both end as missing audio, hence
  // 2, and the other two log one event each.
  EXPECT_EQ(events("recording", "capture.noAudio").size(), 2u);
  EXPECT_EQ(events("recording", "transcript.persistFailed").size(), 1u);
  EXPECT_EQ(events("recording", "transcribe.failed").size(), 1u);
}

// The mixdown serves playback, so its failure is logged there and the meeting still reaches its
// transcript.
TEST_F(RecordingTest, AFailedMixdownIsOnlyLogged) {
  mixdownFails = true;
  const UUID id = record(3);
  store->stop(meetings);
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(id)->state, MeetingState::pendingSummary{});
  EXPECT_EQ(events("playback", "mixdown.failed").size(), 1u);
}

TEST_F(RecordingTest, TheNewestRecordingGoesFirstThenTheQueueInOrderSkippingDeletedMeetings) {
  Meeting stored = makeMeeting("Stored", 1000);
  stored.sessionPath = (temp / "stored" / "audio").string();
  meetings->add(stored);
  ASSERT_TRUE(store->retranscribe(stored, meetings));
  settle();

  const UUID first = record(3);  // the stored meeting gives way
  store->stop(meetings);
  settle();
  const UUID second = record(3);  // the first recording gives way
  // While a recording runs, the meeting that gave way names the recording as what it waits for;
  // once its turn comes the stage reads differently, as checked further down.
  EXPECT_EQ(stageOf(first), "Waiting for current recording to finish");
  store->stop(meetings);
  settle();
  // The stored meeting gave way first and so is ahead of the first recording in the queue.
  // Deleting it now means the next free slot has to pass over it.
  meetings->deleteMeeting(stored.id);

  std::vector<UUID> order;
  for (const auto& call : engine->calls()) order.push_back(call.meeting.value_or(UUID{}));
  EXPECT_EQ(order, (std::vector<UUID>{stored.id, first, second}));
  EXPECT_EQ(events("recording", "transcribe.cancelled").size(), 1u);

  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(second)->state, MeetingState::pendingSummary{});
  // The fourth call is the first recording's second attempt: stored, first and second were the
  // three before it, and the interrupted work is asked for again from the start.
  ASSERT_EQ(engine->calls().size(), 4u);
  EXPECT_EQ(engine->calls()[3].meeting, first);
  // The engine already has the call but has reported no progress, so the queue text still stands.
  EXPECT_EQ(stageOf(first), "Waiting in queue");
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(first)->state, MeetingState::pendingSummary{});
  // Ready follows the order of finishing, not of recording, and the deleted meeting does not
  // appear.
  EXPECT_EQ(ready, (std::vector<UUID>{second, first}));
  EXPECT_EQ(engine->calls().size(), 4u);
}

TEST_F(RecordingTest, RetranscribeNeedsAnAudioFolderAndEndsDoneWhenASummaryExists) {
  Meeting m = makeMeeting("Stored", 1000);
  meetings->add(m);
  EXPECT_FALSE(store->retranscribe(m, meetings));
  EXPECT_EQ(meeting(m.id)->state, m.state);

  m.sessionPath = (temp / "stored" / "audio").string();
  // The path is set on the local copy and on the stored row, so the meeting passed in and the
  // library agree.
  meetings->setSessionPath(*m.sessionPath, m.id);
  ASSERT_TRUE(store->retranscribe(m, meetings));
  // A re-transcription asked for while another holds the slot is refused outright, not queued, and
  // the caller learns it from the result.
  EXPECT_FALSE(store->retranscribe(m, meetings)) << "the slot is taken";
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(m.id)->state, MeetingState::pendingSummary{});

  // With a summary saved, the same run ends as done instead of pending a summary. The ready hook
  // is still called, which is why the id appears twice below.
  meetings->setDocArtifacts(SummaryDoc{.headline = "Budget", .overview = "We talked."}, {}, m.id);
  ASSERT_TRUE(store->retranscribe(m, meetings));
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(m.id)->state, MeetingState::done{});
  EXPECT_EQ(ready, (std::vector<UUID>{m.id, m.id}));
  // Four requests were made and two accepted; the refused ones, without audio or without a free
  // slot, log no start.
  EXPECT_EQ(events("recording", "retranscribe.start").size(), 2u);
}

// The transcription must already be with the engine when the store goes, hence the settle() before
// the reset. The transcript is then saved and the notification posted, but neither hook of the
// released store may be called.
TEST_F(RecordingTest, ReleasingTheStoreMidTranscriptionStillFinishesTheMeetingWithoutHooks) {
  const UUID id = record(3);
  store->stop(meetings);
  settle();
  store.reset();
  settle();
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(id)->state, MeetingState::pendingSummary{});
  EXPECT_EQ(notifications.added.back().identifier, "vorn.transcript.done");
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(settled, 0);
}

// A recording killed midway (no stop, no seal: the process is gone) comes back at the next
// launch as its own meeting, with its audio, and can be transcribed again from there.
TEST_F(RecordingTest, ARecordingKilledMidwayComesBackAsItsOwnMeetingAndTranscribesAgain) {
  // The fake devices are declared before the engine that uses them, so they are destroyed after
  // it.
  FakeAudioInput input;
  input.format = {48000, 1, false};
  input.firstBuffers = {FakeAudioInput::planar({{}}, 5'000'000)};
  ScopedAudioInput scopedInput(input);
  FakeSystemAudio system;
  ScopedSystemAudio scopedSystem(system);
  const auto library = temp / "library";
  auto before = MeetingStore::make(AppDatabase::onDisk(library), sessionsRoot());
  // These locals are the process that gets killed. This one hides the fixture's capture, while the
  // transcription engine is the fixture's own and serves both launches.
  auto capture = std::make_shared<RealCaptureEngine>(false);
  auto recording = RecordingStore::make(capture, engine, nullptr, MicrophonePermissionGate::alwaysGranted(), nullptr,
                                        nullptr, MeetingMuteSyncGate::disabled(), nullptr);
  const UUID id = recording->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, before).value();
  settle();
  ASSERT_TRUE(before->meeting(id)->sessionPath) << "the row knows its audio folder from the start";
  // Each piece is 4800 samples at 48000 a second, or 100 ms, so 25 pieces make the 2500 ms
  // expected after the relaunch. Draining after each delivery moves the audio on without any stop.
  for (int piece = 0; piece < 25; ++piece) {
    ASSERT_TRUE(input.deliver(FakeAudioInput::planar({std::vector<float>(4800, 0.25f)}, std::nullopt)));
    capture->drainOnce();
  }

  // The next launch finds what a kill leaves: nothing stopped or sealed, an open segment,
  // the row still recording.
  auto relaunched = MeetingStore::make(AppDatabase::onDisk(library), sessionsRoot());
  ASSERT_EQ(relaunched->meetings.value().size(), 1u) << "one meeting, not a second recovered one";
  const Meeting m = relaunched->meetings.value().front();
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.durationMs, 2500) << "its length is what was recorded";
  EXPECT_EQ(m.state, MeetingState(MeetingState::failed{
                         "Recording was interrupted \xE2\x80\x94 audio recovered, ready to transcribe again"}));
  EXPECT_EQ(relaunched->recoveredMeetingIDs.value(), std::vector<UUID>{id});

  // The fixture's store works on whichever meeting store it is handed, so the recovered meeting is
  // updated in the relaunched library.
  ASSERT_TRUE(store->retranscribe(m, relaunched));
  settle();
  ASSERT_EQ(engine->calls().size(), 1u);
  EXPECT_EQ(engine->calls()[0].audio, std::filesystem::path(*m.sessionPath));
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(relaunched->meeting(id)->state, MeetingState::pendingSummary{});
  EXPECT_TRUE(relaunched->transcript(id));
  // Stopping waits until every check is done, since an earlier stop would end the recording
  // properly and leave nothing to recover.
  capture->stop();  // the killed process's engine, which ends its streams
  recording.reset();
  settle();
}

}  // namespace
}  // namespace vorn::testing
