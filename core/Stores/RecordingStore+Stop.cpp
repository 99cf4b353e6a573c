// Stopping a recording: a take too short to keep is deleted, any other is transcribed in
// the store's one transcription slot; the queue of transcriptions that gave way to a
// recording, and re-transcription of a stored meeting.

#include "Database/SessionFolders.hpp"
#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Infra/SessionPlace.hpp"
#include "Infra/VornPaths.hpp"
#include "Services/Notifier.hpp"
#include "Stores/RecordingStore.hpp"
#include "Stores/RecordingTexts.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// The title is looked up when the transcription ends, so a rename made meanwhile shows, and a
// meeting no longer listed is still announced, with no title. Callers run this on the main thread,
// once finishTranscription has reported the transcript as saved.
void notifyTranscriptDone(const MeetingStore& meetings, const UUID& meetingID) {
  const auto meeting = meetings.meeting(meetingID);
  Notifier::notify("vorn.transcript.done", RecordingTexts::transcriptionComplete(), meeting ? meeting->title : "");
}

// Starts the listening file beside the transcription and leaves it to run.
void startMixdown(const RecordingStore::Mixdown& mixdown, const fs::path& audio, const UUID& meetingID) {
  if (!mixdown) return;
  DetachedTask<>([mixdown, audio, meetingID] {
    try {
      // The returned path is dropped, since the call is made for the file it leaves behind. A
      // failure ends in the log and touches neither the meeting's state nor its transcription.
      mixdown(audio);
    } catch (const std::exception& error) {
      VornLog::playback.error("mixdown.failed", {{"error", LogValue::error(error)}}, meetingID);
    } catch (...) {
      VornLog::playback.error("mixdown.failed", {{"error", LogValue::error(std::current_exception())}}, meetingID);
    }
  });
}

// Transcribes on the calling task: the transcript, or what was thrown instead. A task
// cancelled before it began does not start the engine.
std::pair<std::optional<Transcript>, std::exception_ptr> transcribeCatching(
    InferenceEngine& engine, const fs::path& audio, TranscriptionLanguage language,
    const std::vector<Voiceprint>& voiceprints, const std::string& context, const InferenceEngine::Progress& progress) {
  try {
    // A cancellation seen here is thrown inside the try, so it reaches the caller as the second
    // value of the pair, like a failure of the engine itself.
    Cancellation::check();
    return {engine.transcribe(audio, language, voiceprints, context, progress), nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

// Brings the meeting to the state its transcription ended in; whether the transcript was
// saved. A cancelled transcription gave way to a recording: its meeting keeps the stage it
// was given then. A stored meeting transcribed again is done when it has a summary.
bool finishTranscription(MeetingStore& meetings, const UUID& id, const std::optional<Transcript>& transcript,
                         const std::exception_ptr& error, bool resumed) {
  // Exactly one of transcript and error is set, as transcribeCatching returns them. The rethrow
  // further down relies on that: without a transcript there must be an exception to throw.
  if (transcript) {
    if (meetings.setTranscript(*transcript, id)) {
      // A retranscribed meeting that already has a summary document goes back to done. A fresh
      // recording passes resumed as false and goes to pendingSummary, as does a resumed meeting
      // without a document.
      const bool summarized = resumed && meetings.doc(id) != nullptr;
      meetings.updateState(id, summarized ? MeetingState(MeetingState::done{}) : MeetingState(MeetingState::pendingSummary{}));
      return true;
    }
    VornLog::recording.error("transcript.persistFailed", {}, id);
    meetings.updateState(id, MeetingState::failed{RecordingTexts::transcriptNotSaved()});
    return false;
  }
  try {
    // Rethrowing is how the stored exception is told apart by type. The cancellation branch
    // returns without touching the state; other errors are logged, leave the try block and reach
    // the failed state below.
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    if (resumed) {
      VornLog::recording.notice("retranscribe.cancelled", {}, id, true);
    } else {
      VornLog::recording.notice("transcribe.cancelled", {}, id, true);
    }
    return false;
  } catch (...) {
    if (resumed) {
      VornLog::recording.error("retranscribe.failed", {{"error", LogValue::error(error)}}, id);
    } else {
      VornLog::recording.error("transcribe.failed", {{"error", LogValue::error(error)}}, id);
    }
  }
  meetings.updateState(id, MeetingState::failed{RecordingTexts::transcriptionFailed(RecordingTexts::errorDescription(error))});
  return false;
}

}  // namespace

// Runs on the main thread in two halves. The first takes the running tasks out of the store and
// resets the published state; the second either hands the take to discardTake or puts its
// transcription in the slot. The slot is free by then, because beginRecording made a running
// transcription give way and resumeTranscription refuses while recording.
std::optional<UUID> RecordingStore::stop(const std::shared_ptr<MeetingStore>& meetings) {
  // The meeting id is checked as well as the phase, because loadDemoRecording can show a recording
  // that has no meeting.
  if (!isRecording() || !activeMeetingID.value()) return std::nullopt;
  const UUID meetingID = *activeMeetingID.value();
  VornLog::MeetingScope scope(meetingID);

  if (tickTask_) tickTask_->cancel();
  levelTask_.cancel();
  liveFeedTask_.cancel();
  degradationTask_.cancel();
  std::shared_ptr<LiveTranscriptionSession> session = std::exchange(liveSession_, nullptr);
  // The capture start is moved out, not cancelled: stopCapture has to wait for it, and the next
  // recording needs the member for its own start.
  DetachedTask<> captureStart = std::exchange(captureStartTask_, DetachedTask<>());
  const std::int64_t seconds = elapsedSeconds.value();

  // The phase changes before anything below can call resumeYieldedIfIdle, which does nothing while
  // isRecording() holds. The elapsed time is left as it is, so the interface can still show it.
  phase.set(phaseAfterRecording());
  activeSource.set(std::nullopt);
  detectedSource_.reset();
  activeMeetingID.set(std::nullopt);
  recordingFromDetection_ = false;
  if (isSharing.value()) isSharing.set(false);
  levels.set(CaptureLevels{0, 0});
  livePartials.set({});
  systemTrackNotice.set(std::nullopt);

  // Counted seconds decide, not wall time: a take with 2 on the counter is deleted, one with 3 is
  // kept and stored as 3000 ms.
  if (RecordingDiscardPolicy::immediately(seconds)) {
    discardTake(meetingID, seconds, std::move(captureStart), std::move(session), meetings);
    return std::nullopt;
  }

  meetings->setDuration(seconds * 1000, meetingID);
  meetings->updateState(meetingID, MeetingState::processing{0, RecordingTexts::waitingInQueue()});
  VornLog::recording.notice("stop", {{"seconds", LogValue::count(seconds)}}, std::nullopt, true);

  // Everything is read from the store now, on the main thread, so the task needs no store to
  // transcribe. The language is the one the meeting began with, even if the preference has changed
  // since.
  TranscriptionInputs inputs{.meetingID = meetingID,
                             .audio = {},
                             .language = activeMeetingLanguage_,
                             .voiceprints = voiceprintsProvider_ ? voiceprintsProvider_() : std::vector<Voiceprint>{},
                             .context = asrContextProvider ? asrContextProvider(meetingID) : std::string()};
  // Left running: the last lines spoken before the session finishes still arrive.
  DetachedTask<> liveTask = liveEventTask_;
  auto stopped = stopCapture(std::move(captureStart), std::move(session));
  auto run = std::make_shared<TranscriptionRun>();

  // The store is held weakly but the meeting store strongly: if the recording store goes away, the
  // meeting still gets its end state, and only settleStop with its hooks is skipped.
  transcriptionTask_ = DetachedTask<>([weak = weak_from_this(), stopped, inference = inference_, inputs, liveTask,
                                       meetings, run, progress = progressReporter(run, meetings, meetingID),
                                       mixdownCall = mixdown]() mutable {
    auto& main = SerialExecutor::main();
    const UUID& id = inputs.meetingID;
    std::optional<fs::path> folder;
    try {
      // A stop that threw and one that gave no folder end the same way: folder stays empty and the
      // meeting is marked as failed below.
      folder = stopped.value();
    } catch (...) {
    }
    if (!folder) {
      VornLog::recording.error("capture.noAudio");
      callOnEvenIfCancelled(main, [&] {
        // The run is closed before the state is written, so a progress report that reaches the
        // main thread later cannot turn failed back into processing.
        run->active = false;
        meetings->updateState(id, MeetingState::failed{RecordingTexts::noAudioSaved()});
        if (auto store = weak.lock()) store->settleStop(id, liveTask, false, meetings);
      });
      return;
    }
    inputs.audio = *folder;
    callOnEvenIfCancelled(main, [&] { meetings->setSessionPath(folder->string(), id); });
    startMixdown(mixdownCall, *folder, id);

    const auto outcome = transcribeCatching(*inference, inputs.audio, inputs.language, inputs.voiceprints,
                                            inputs.context, progress);
    const std::optional<Transcript>& transcript = outcome.first;
    const std::exception_ptr& error = outcome.second;
    callOnEvenIfCancelled(main, [&] {
      run->active = false;
      // The outcome is written before settleStop, because that calls the hooks and may start the
      // next waiting transcription; a hook that looks at the meeting finds its final state.
      const bool saved = finishTranscription(*meetings, id, transcript, error, false);
      if (auto store = weak.lock()) store->settleStop(id, liveTask, saved, meetings);
      if (saved) notifyTranscriptDone(*meetings, id);
    });
  });
  // Setting these after the task has been created is in time: the task settles through the main
  // executor, which is still busy with this call.
  transcribingMeetingID_ = meetingID;
  transcriptionRun_ = run;
  return meetingID;
}

// The handle is returned to the caller and also kept in lastCaptureStop_, on which the next
// recording's capture, level and degradation tasks wait. A new recording can therefore be started
// at once while the engine is still finishing this one.
DetachedTask<std::optional<fs::path>> RecordingStore::stopCapture(DetachedTask<> captureStart,
                                                                  std::shared_ptr<LiveTranscriptionSession> session) {
  // The engine is stopped only once its start has returned and the pause, resume and mute
  // calls asked before the stop have reached it; the next recording's start waits for it.
  lastCaptureStop_ = DetachedTask<std::optional<fs::path>>(
      [captureStart = std::move(captureStart), lane = engineLane_, session = std::move(session), capture = capture_] {
        captureStart.wait();
        lane.wait();
        if (session) {
          try {
            // An exception from the live session is swallowed so that the engine is stopped in any
            // case.
            session->finish();
          } catch (...) {
          }
        }
        // What this throws surfaces where value() is called: stop() then marks the meeting as
        // failed, and discardTake leaves the folder where it is.
        return capture->stop();
      });
  return lastCaptureStop_;
}

void RecordingStore::discardTake(const UUID& meetingID, std::int64_t seconds, DetachedTask<> captureStart,
                                 std::shared_ptr<LiveTranscriptionSession> session,
                                 const std::shared_ptr<MeetingStore>& meetings) {
  // Unlike a kept take, this one wants no late caption lines, so the event task is cancelled at
  // once.
  liveEventTask_.cancel();
  liveUtterances.set({});
  // The engine may still be writing into the session folder: the row lets go of it first,
  // and the folder goes once the engine has stopped.
  meetings->setSessionPath(std::nullopt, meetingID);
  meetings->deleteMeeting(meetingID);
  VornLog::recording.notice("discard.tooShort", {{"seconds", LogValue::count(seconds)}}, std::nullopt, true);
  shortDiscard.set(ShortRecordingDiscard{.id = UUID::random(), .discardedMeetingID = meetingID});

  DetachedTask<>([stopped = stopCapture(std::move(captureStart), std::move(session))] {
    std::optional<fs::path> folder;
    try {
      folder = stopped.value();
    } catch (...) {
      return;
    }
    if (!folder) return;
    // The session folder holds the audio folder. Only a folder inside the sessions root is
    // ever removed, whatever path the engine handed back.
    SessionFolders::remove(folder->parent_path().string(), VornPaths::sessionsRoot());
  });
  // No transcription follows a discarded take, so the queue has to be restarted from here. If
  // meeting A gave way to this recording and it lasted 2 seconds, A is picked up again now.
  callHook(onTranscriptionSettled);
  resumeYieldedIfIdle(meetings);
}

// The report is posted without waiting, so the engine is not held up by the main thread. Whether
// the run is still active is checked when the job runs, not when the report is made.
InferenceEngine::Progress RecordingStore::progressReporter(const std::shared_ptr<TranscriptionRun>& run,
                                                           const std::shared_ptr<MeetingStore>& meetings,
                                                           const UUID& meetingID) const {
  return [run, meetings, meetingID](const TranscriptionProgress& report) {
    SerialExecutor::main().post([run, meetings, meetingID, report] {
      if (run->active) meetings->updateState(meetingID, MeetingState::processing{report.fraction, report.stage});
    });
  };
}

void RecordingStore::settleStop(const UUID& meetingID, const DetachedTask<>& finishedLiveTask, bool ready,
                                const std::shared_ptr<MeetingStore>& meetings) {
  // The outcome is in, so the caption task of the stopped recording is ended here, through the
  // handle taken at the stop; by now the member may hold a newer one.
  finishedLiveTask.cancel();
  // A newer recording's own captions are left alone.
  if (liveEventTask_ == finishedLiveTask) liveUtterances.set({});
  settleManualTranscription(meetingID, ready, meetings);
}

void RecordingStore::settleManualTranscription(const UUID& meetingID, bool ready,
                                               const std::shared_ptr<MeetingStore>& meetings) {
  // A cancelled run can return after the slot has changed hands. If A gave way to a recording B,
  // and B was stopped and is now being transcribed, A's late return finds B's id here and leaves
  // B's task alone.
  if (transcribingMeetingID_ == meetingID) {
    transcriptionTask_.reset();
    transcribingMeetingID_.reset();
    transcriptionRun_.reset();
  }
  if (ready) callHook(onTranscriptReady, meetingID);
  callHook(onTranscriptionSettled);
  resumeYieldedIfIdle(meetings);
}

// Each id leaves the queue before it is tried, so a meeting that was deleted or has no audio
// folder is dropped and the next one gets its turn. With A deleted and B and C intact, B starts
// and C stays queued until B settles.
void RecordingStore::resumeYieldedIfIdle(const std::shared_ptr<MeetingStore>& meetings) {
  if (isRecording() || !transcriptionTask_.isEmpty()) return;
  while (!yieldedMeetingIDs_.empty()) {
    const UUID next = yieldedMeetingIDs_.front();
    yieldedMeetingIDs_.erase(yieldedMeetingIDs_.begin());
    const auto meeting = meetings->meeting(next);
    if (meeting && resumeTranscription(*meeting, meetings)) return;
  }
}

// Shares the path of the waiting queue, but a request made while the slot is taken is refused, not
// queued.
bool RecordingStore::retranscribe(const Meeting& meeting, const std::shared_ptr<MeetingStore>& meetings) {
  return resumeTranscription(meeting, meetings);
}

bool RecordingStore::resumeTranscription(const Meeting& meeting, const std::shared_ptr<MeetingStore>& meetings) {
  if (isRecording() || !transcriptionTask_.isEmpty() || !meeting.sessionPath) return false;
  TranscriptionInputs inputs{.meetingID = meeting.id,
                             .audio = SessionPlace::resolve(*meeting.sessionPath, VornPaths::sessionsRoot()),
                             .language = meeting.language,
                             .voiceprints = voiceprintsProvider_ ? voiceprintsProvider_() : std::vector<Voiceprint>{},
                             .context = asrContextProvider ? asrContextProvider(meeting.id) : std::string()};
  meetings->updateState(meeting.id, MeetingState::processing{0, RecordingTexts::waitingInQueue()});

  VornLog::MeetingScope scope(meeting.id);
  VornLog::recording.notice("retranscribe.start", {{"language", LogValue::tag(meeting.language)}}, std::nullopt, true);
  auto run = std::make_shared<TranscriptionRun>();
  // No capture has to be stopped and no captions are running, so this task goes straight to the
  // engine and settles without settleStop. It passes resumed as true, which lets a summarized
  // meeting return to done.
  transcriptionTask_ = DetachedTask<>([weak = weak_from_this(), inference = inference_, inputs, meetings, run,
                                       progress = progressReporter(run, meetings, meeting.id)] {
    const UUID& id = inputs.meetingID;
    const auto outcome = transcribeCatching(*inference, inputs.audio, inputs.language, inputs.voiceprints,
                                            inputs.context, progress);
    const std::optional<Transcript>& transcript = outcome.first;
    const std::exception_ptr& error = outcome.second;
    callOnEvenIfCancelled(SerialExecutor::main(), [&] {
      run->active = false;
      const bool saved = finishTranscription(*meetings, id, transcript, error, true);
      if (auto store = weak.lock()) store->settleManualTranscription(id, saved, meetings);
      if (saved) notifyTranscriptDone(*meetings, id);
    });
  });
  transcribingMeetingID_ = meeting.id;
  transcriptionRun_ = run;
  return true;
}

}  // namespace vorn
