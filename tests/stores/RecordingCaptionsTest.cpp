// Live captions: when a session is made, how its events merge into the published lines and
// partials, what the compact view shows, and when captions are cleared.

#include "RecordingFixture.hpp"

namespace vorn::testing {
namespace {

using partial = LiveTranscriptEvent::partial;
using utterance = LiveTranscriptEvent::utterance;

// Keeps the order of the lines, so comparing the result checks the sorting as well as the texts.
std::vector<std::string> texts(const std::vector<LiveUtterance>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

TEST_F(RecordingTest, CaptionsStartOnlyWhenWantedAndAvailable) {
  struct Row {
    const char* name;
    bool preference;
    bool installed;
    bool failMaking;
    LiveCaptionsState state;
    const char* event;
  };
  for (const Row row : {Row{"switched off", false, true, false, LiveCaptionsState::off, nullptr},
                        Row{"no engine", true, false, false, LiveCaptionsState::modelMissing, "engine.missing"},
                        Row{"no session", true, true, true, LiveCaptionsState::modelMissing, "session.failed"},
                        Row{"running", true, true, false, LiveCaptionsState::running, "session.attached"}}) {
    SCOPED_TRACE(row.name);
    defaults->set(Prefs::Keys::liveCaptions, row.preference);
    liveEngineInstalled = row.installed;
    live->failMaking = row.failMaking;
    // Events from earlier rows stay in the log, so each row compares against the count taken just
    // before its own recording. The switched-off row names no event and skips that check.
    const std::size_t before = row.event ? events("live", row.event).size() : 0;
    record();
    EXPECT_EQ(store->liveCaptionsState.value(), row.state);
    if (row.event) {
      EXPECT_EQ(events("live", row.event).size(), before + 1);
    }
    store->stop(meetings);
    settle();
  }
  // Four recordings were made but only the last row got a session. The preference, the missing
  // engine and the failed making each stopped one of the others.
  EXPECT_EQ(live->sessions().size(), 1u);
}

TEST_F(RecordingTest, EventsMergeIntoPartialsAndOrderedLines) {
  record();
  ASSERT_EQ(live->sessions().size(), 1u);
  auto session = live->sessions()[0];
  capture->sendAudio(LiveAudioChunk{LiveTrack::microphone, std::vector<std::int16_t>(160, 1), 16000});
  session->send(partial{LiveTrack::microphone, 1200, "hel"});
  // The later line is sent first on purpose: the two lines starting at 3000 must then be placed
  // before it, not appended.
  session->send(utterance{LiveTrack::system, 5000, 6000, "five"});
  settle();
  EXPECT_EQ(session->fedSamples(), 160u);
  // The system line has already arrived, yet the microphone partial is still there: a finished
  // line on one track leaves the other track's partial alone.
  EXPECT_EQ(store->livePartials.value().at(LiveTrack::microphone), (LivePartial{1200, "hel"}));
  // This finished microphone line replaces the partial that began at 1200, which is why the
  // partials are empty below.
  session->send(utterance{LiveTrack::microphone, 3000, 4000, "three a"});
  session->send(utterance{LiveTrack::system, 3000, 4500, "three b"});
  settle();
  EXPECT_EQ(texts(store->liveUtterances.value()), (std::vector<std::string>{"three a", "three b", "five"}));
  EXPECT_TRUE(store->livePartials.value().empty());
  // With no partial left, the caption falls back to the last line in time order. "three b" arrived
  // last, but "five" starts at 5000 and is the one shown.
  EXPECT_EQ(store->currentCaption(), (std::pair{LiveTrack::system, std::string("five")}));
  store->stop(meetings);
  settle();
}

TEST_F(RecordingTest, TheCurrentCaptionIsTheLatestPartialElseTheLastLine) {
  struct Row {
    const char* name;
    std::map<LiveTrack, LivePartial> partials;
    std::optional<std::pair<LiveTrack, std::string>> expected;
  };
  // The partial with the larger start wins: 1200 against 900 gives the microphone, 100 against 900
  // gives the system. Having both rows rules out a fixed preference for one track.
  for (const Row& row : {Row{"both tracks", {{LiveTrack::microphone, {1200, "mic"}}, {LiveTrack::system, {900, "sys"}}},
                             std::pair{LiveTrack::microphone, std::string("mic")}},
                         Row{"system later", {{LiveTrack::microphone, {100, "mic"}}, {LiveTrack::system, {900, "sys"}}},
                             std::pair{LiveTrack::system, std::string("sys")}},
                         Row{"none", {}, std::nullopt}}) {
    SCOPED_TRACE(row.name);
    store->loadDemoRecording(false, 0, {}, std::nullopt, std::nullopt, false, row.partials);
    EXPECT_EQ(store->currentCaption(), row.expected);
  }
}

TEST_F(RecordingTest, TheLastLinesArriveAfterTheStopAndGoWhenTheTranscriptionSettles) {
  record(3);
  auto session = live->sessions()[0];
  session->send(partial{LiveTrack::microphone, 0, "going"});
  settle();
  // Holds the session's finish open past the stop, so that a line can still arrive between the
  // two.
  session->finishHold.close();
  store->stop(meetings);
  // Checked without a settle(), so the partial has to go within stop() itself, while finished
  // lines may still come in.
  EXPECT_TRUE(store->livePartials.value().empty());
  // Said before the session finished: still shown.
  session->send(utterance{LiveTrack::microphone, 0, 900, "last words"});
  settle();
  EXPECT_EQ(texts(store->liveUtterances.value()), std::vector<std::string>{"last words"});
  session->finishHold.open();
  settle();
  EXPECT_EQ(session->finished(), 1);
  engine->finish(makeTranscript());
  settle();
  // The lines outlive the session's finish and are cleared only once the transcription has
  // settled.
  EXPECT_TRUE(store->liveUtterances.value().empty());
}

TEST_F(RecordingTest, ANewerRecordingKeepsItsCaptionsWhenTheOlderTranscriptionSettles) {
  record(3);
  // Keeps the first stop from completing, so that the second recording is already running with its
  // own captions when the first transcription settles.
  capture->stopHold.close();
  store->stop(meetings);
  settle();
  record();  // the first transcription gives way; it settles once its engine has stopped
  // Index 0 is the first recording's session; the second recording made its own.
  auto session = live->sessions()[1];
  session->send(utterance{LiveTrack::microphone, 0, 900, "second"});
  settle();
  capture->stopHold.open();
  settle();
  EXPECT_EQ(events("recording", "transcribe.cancelled").size(), 1u);
  // The cancelled settle belongs to the older recording, so the line of the newer one must survive
  // it.
  EXPECT_EQ(texts(store->liveUtterances.value()), std::vector<std::string>{"second"});
  store->stop(meetings);  // too short; the first transcription resumes
  settle();
  engine->finish(makeTranscript());
  settle();
}

TEST_F(RecordingTest, ASessionMadeAfterTheStopIsFinishedAndNeverAttached) {
  // Delays the making of the session until the recording has been stopped. Opening the hold then
  // delivers a session that has no recording to feed it.
  live->makeHold.close();
  record(1);
  store->stop(meetings);
  settle();
  live->makeHold.open();
  settle();
  ASSERT_EQ(live->sessions().size(), 1u);
  // A late session still has to be finished exactly once, even though it is logged as discarded
  // and not as attached.
  EXPECT_EQ(live->sessions()[0]->finished(), 1);
  EXPECT_EQ(events("live", "session.discarded").size(), 1u);
  EXPECT_EQ(events("live", "session.attached").size(), 0u);
  // Discarding the late session does not turn the state into modelMissing, since the making itself
  // succeeded.
  EXPECT_EQ(store->liveCaptionsState.value(), LiveCaptionsState::running);
}

}  // namespace
}  // namespace vorn::testing
