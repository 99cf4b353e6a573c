// Recordings that overlap the end of the previous one, a session folder the engine names
// outside the sessions root, and engines that misbehave everywhere.

#include "RecordingFixture.hpp"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Matching by prefix keeps four kinds of entry: "start:<source>", "started", "stop" and "stopped".
// Pauses and mutes drop out, so the tests compare only the order of engine starts and stops.
std::vector<std::string> startsAndStops(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& call : calls) {
    if (call.rfind("start", 0) == 0 || call.rfind("stop", 0) == 0) out.push_back(call);
  }
  return out;
}

// A's stop is held while B is started. B gets its meeting at once, but its engine start must wait,
// since both recordings share one capture engine.
TEST_F(RecordingTest, ARecordingStartedWhileThePreviousOneStopsWaitsForThatStop) {
  const UUID a = record(3);
  capture->stopHold.close();
  store->stop(meetings);
  settle();
  // record() returns B's id although the engine has not been started for it; the log still ends
  // with A's "stop".
  const UUID b = record(5);
  EXPECT_EQ(startsAndStops(capture->calls()), (std::vector<std::string>{"start:microphoneOnly", "started", "stop"}))
      << "B started while A was still stopping";

  capture->stopHold.open();
  settle();
  EXPECT_EQ(startsAndStops(capture->calls()), (std::vector<std::string>{"start:microphoneOnly", "started", "stop",
                                                                        "stopped", "start:microphoneOnly", "started"}));
  // The path is known only now, because the engine names the folder when its stop returns.
  ASSERT_TRUE(meeting(a)->sessionPath);
  const fs::path aFolder = *meeting(a)->sessionPath;
  EXPECT_TRUE(fs::exists(aFolder));
  // B's streams are read after A's stop, which ends the streams read before it.
  capture->sendLevels({0.4, 0.2});
  const CaptureDegradation warning{"Audio isn't being saved", false};
  capture->sendDegradation(warning);
  settle();
  EXPECT_EQ(store->levels.value(), (CaptureLevels{0.4, 0.2})) << "B's meter";
  EXPECT_EQ(store->systemTrackNotice.value(), warning) << "B's warnings";

  // A short B that is thrown away removes its own folder, not A's.
  store->stop(meetings);  // 5 s: kept
  settle();
  ASSERT_TRUE(meeting(b)->sessionPath);
  EXPECT_NE(*meeting(b)->sessionPath, aFolder.string());
  // At 1 s this third recording is thrown away, while those of 3 s and 5 s were kept.
  record(1);
  store->stop(meetings);
  settle();
  EXPECT_TRUE(fs::exists(aFolder));
  EXPECT_TRUE(fs::exists(*meeting(b)->sessionPath));
  // Two transcripts for two kept recordings, A and B.
  engine->finish(makeTranscript());
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(b)->state, MeetingState::pendingSummary{});
  EXPECT_EQ(meeting(a)->state, MeetingState::pendingSummary{});
}

// The start of A fails only after A was stopped and B has begun. The failure belongs to A and must
// not roll back B or show an error over it.
TEST_F(RecordingTest, ALateStartFailureOfAStoppedRecordingLeavesTheNextOneAlone) {
  capture->startHold.close();
  capture->failNextStart(std::make_exception_ptr(CaptureError::microphoneSilent()));
  const UUID a = *store->start(CaptureSourceKind::microphoneOnly{}, std::nullopt, meetings);
  settle();
  tick(4);
  // The scripted stop() does not depend on a successful start, so A still receives an audio folder
  // and can be transcribed later.
  store->stop(meetings);
  const UUID b = record(0);
  EXPECT_NE(a, b);
  // A's start takes the single queued error. B's start then finds the queue empty and succeeds.
  capture->startHold.open();
  settle();
  EXPECT_TRUE(store->isRecording());
  EXPECT_EQ(store->activeMeetingID.value(), b);
  EXPECT_TRUE(meeting(b));
  EXPECT_FALSE(store->startFailure.value());
  EXPECT_TRUE(events("recording", "start.rollback").empty());
  // A gave way to B while it stopped; it is transcribed once B is done.
  store->stop(meetings);
  settle();
  EXPECT_EQ(engine->calls().back().meeting, a);
  engine->finish(makeTranscript());
  settle();
  EXPECT_EQ(meeting(a)->state, MeetingState::pendingSummary{});
}

TEST_F(RecordingTest, OnlyAFolderInsideTheSessionsRootIsRemoved) {
  const fs::path outside = temp / "outside" / "SESSION";
  fs::create_directories(outside / "audio");
  fs::create_directories(sessionsRoot());
  // By its path LINKED lies inside the sessions root, but it resolves to a folder outside, so
  // comparing path prefixes alone would accept it.
  fs::create_directory_symlink(outside, sessionsRoot() / "LINKED");
  struct Row {
    const char* name;
    fs::path answer;
  };
  // The session folder is the parent of the answer. The third row therefore names the sessions
  // root itself, whose removal would take every recording with it.
  for (const Row& row : {Row{"outside", outside / "audio"}, Row{"linked", sessionsRoot() / "LINKED" / "audio"},
                         Row{"the root itself", sessionsRoot() / "audio"}}) {
    SCOPED_TRACE(row.name);
    capture->answerNextStop(row.answer);
    // One second is short enough to be thrown away, which is the case in which the store removes a
    // session folder.
    record(1);
    store->stop(meetings);
    settle();
    EXPECT_TRUE(fs::exists(outside / "audio"));
    EXPECT_TRUE(fs::exists(sessionsRoot()));
  }
}

TEST_F(RecordingTest, EnginesThatThrowEverywhereLeaveAConsistentStore) {
  capture->throwEverywhere = true;
  live->failMaking = true;
  mixdownFails = true;
  muteAtStart = true;
  // The engine's start ignores throwEverywhere, so the recording does begin; the mute at start,
  // the degradation probe and the live session all fail behind it.
  const UUID id = record(3, MeetingSource::zoom);
  store->togglePause();
  store->toggleMute(LiveTrack::system);
  store->togglePause();
  capture->finishStreams();  // every stream ends early
  settle();
  EXPECT_TRUE(store->isRecording());
  EXPECT_EQ(store->liveCaptionsState.value(), LiveCaptionsState::modelMissing);
  // stop() has to be made to fail separately. With no folder returned there is nothing to
  // transcribe, and the meeting ends as failed.
  capture->failNextStop(std::make_exception_ptr(std::runtime_error("device gone")));
  store->stop(meetings);
  settle();
  EXPECT_EQ(reasonOf(id), "Recording capture failed — no audio was saved");
  EXPECT_EQ(settled, 1);

  // The next recording works as if nothing had happened.
  capture->throwEverywhere = false;
  // Only the capture engine is repaired; live captions and the mixdown go on failing, and the
  // recording still reaches transcription.
  const UUID next = record(3);
  store->stop(meetings);
  settle();
  // An int is not a std::exception and has no what(), so the store must fall back to its "Unknown
  // error" text.
  engine->fail(std::make_exception_ptr(42));
  settle();
  EXPECT_EQ(reasonOf(next), "Transcription failed: Unknown error");
}

}  // namespace
}  // namespace vorn::testing
