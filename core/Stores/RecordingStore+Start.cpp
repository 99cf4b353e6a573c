// Starting a recording and acting on it while it runs: the permission check, the meeting
// row, the tasks that start the capture engine, watch its degradations and feed the
// levels, the elapsed tick, a failed start rolled back, pause and mute.

#include <chrono>

#include "Infra/Concurrency/CancellationError.hpp"
#include "Infra/Concurrency/ExecutorCall.hpp"
#include "Infra/Concurrency/TaskContext.hpp"
#include "Infra/L10n/DateFormatting.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Services/Notifier.hpp"
#include "Services/Prefs.hpp"
#include "Engines/CaptureError.hpp"
#include "Stores/RecordingStore.hpp"
#include "Stores/RecordingTexts.hpp"

namespace vorn {

namespace {

bool isPermissionDenied(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CaptureError& e) {
    return e.value() == CaptureError::Case::microphonePermissionDenied;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<UUID> RecordingStore::start(const CaptureSourceKind& source, std::optional<MeetingSource> from,
                                          const std::shared_ptr<MeetingStore>& meetings) {
  if (isRecording()) return activeMeetingID.value();
  const PermissionState permission = micPermission_.state ? micPermission_.state() : PermissionState::granted;
  switch (permission) {
    case PermissionState::granted:
      return beginRecording(source, from, meetings);
    case PermissionState::denied:
      reportStartFailure(CaptureStartFailure(RecordingTexts::permissionDenied(), true, std::nullopt));
      return std::nullopt;
    case PermissionState::notDetermined:
      break;
  }
  DetachedTask<>([weak = weak_from_this(), request = micPermission_.request, source, from, meetings] {
    // Once begun, the request keeps the store: the answer is the user's, and it is acted on.
    auto store = weak.lock();
    if (!store) return;
    bool granted = false;
    try {
      granted = request && request();
    } catch (const std::exception&) {
      granted = false;
    }
    callOnEvenIfCancelled(SerialExecutor::main(), [&] {
      if (granted) {
        store->beginRecording(source, from, meetings);
      } else {
        store->reportStartFailure(CaptureStartFailure(RecordingTexts::permissionDenied(), true, std::nullopt));
      }
    });
    // The last hold on the store is let go on the main thread, where it lives.
    SerialExecutor::main().post([store = std::move(store)] {});
  });
  return std::nullopt;
}

std::optional<UUID> RecordingStore::beginRecording(const CaptureSourceKind& source, std::optional<MeetingSource> from,
                                                   const std::shared_ptr<MeetingStore>& meetings) {
  if (isRecording()) return activeMeetingID.value();
  if (!from) {
    if (const auto* offered = phase.value().as<RecordingPhase::detected>()) from = offered->source;
  }

  if (!transcriptionTask_.isEmpty() && transcribingMeetingID_) {
    const UUID yielded = *transcribingMeetingID_;
    transcriptionTask_.cancel();
    transcriptionTask_.reset();
    transcribingMeetingID_.reset();
    // Progress still on its way from the cancelled run must not overwrite the wait.
    if (transcriptionRun_) transcriptionRun_->active = false;
    transcriptionRun_.reset();
    yieldedMeetingIDs_.push_back(yielded);
    meetings->updateState(yielded, MeetingState::processing{0, RecordingTexts::waitingForRecording()});
    VornLog::recording.notice("yield", {{"queued", LogValue::count(static_cast<std::int64_t>(yieldedMeetingIDs_.size()))}},
                              yielded, true);
  }

  detectedSource_ = from;
  recordingFromDetection_ = from.has_value();
  activeSource.set(source);
  elapsedSeconds.set(0);
  liveUtterances.set({});
  livePartials.set({});
  micMuted.set(from ? (muteMicOnMeetingStart_ && muteMicOnMeetingStart_()) : false);
  systemMuted.set(false);
  startFailure.set(std::nullopt);
  systemTrackNotice.set(std::nullopt);
  phase.set(RecordingPhase::recording{false});
  Notifier::remove("vorn.meeting.joined");

  const MeetingSource meetingSource = from.value_or(MeetingSource::manual);
  Meeting meeting;
  meeting.id = UUID::random();
  meeting.source = meetingSource;
  meeting.state = MeetingState::recording{};
  meeting.startedAt = wallClock ? wallClock() : Date::now();
  meeting.createdAt = wallClock ? wallClock() : Date::now();
  meeting.title = displayName(meetingSource) + " " + shortMonthDayTime(meeting.startedAt);
  meeting.durationMs = 0;
  meeting.titleIsCustom = false;
  meeting.language = Prefs::defaultLanguage();
  meetings->add(meeting);
  activeMeetingID.set(meeting.id);
  activeMeetingLanguage_ = meeting.language;

  // Every task started from here on carries the meeting into its log events.
  VornLog::MeetingScope scope(meeting.id);
  VornLog::recording.notice("start",
                            {{"source", LogValue::tag(meeting.source)},
                             {"capture", LogValue::tag(source)},
                             {"detected", LogValue::flag(from.has_value())},
                             {"language", LogValue::tag(meeting.language)}},
                            std::nullopt, true);
  DetachedTask<>([engine = inference_, language = meeting.language] {
    try {
      engine->prewarm(language);
    } catch (...) {
      // Warming up is only a head start; the transcription loads what it needs.
    }
  });
  startCapture(source, meeting.id, meetings);
  startDegradations();
  startTick();
  startLevels();
  startLiveTranscription();
  return meeting.id;
}

void RecordingStore::startCapture(const CaptureSourceKind& source, const UUID& meetingID,
                                  const std::shared_ptr<MeetingStore>& meetings) {
  // A previous handle is dropped, not cancelled: its recording's stop waits for it.
  captureStartTask_ = DetachedTask<>([weak = weak_from_this(), capture = capture_, previousStop = lastCaptureStop_,
                                      source, meetingID, meetings] {
    previousStop.wait();
    try {
      capture->start(source);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      callOnEvenIfCancelled(SerialExecutor::main(), [&] {
        if (auto store = weak.lock()) store->abortStart(error, meetingID, meetings);
      });
      return;
    }
    // The row knows its audio folder from now on, so a recording cut short by a crash is
    // given back to this meeting by the launch repair, not found as a stray folder. A
    // meeting already discarded is no longer listed, and nothing is written for it.
    std::optional<std::filesystem::path> folder;
    try {
      folder = capture->audioFolder();
    } catch (...) {
    }
    if (folder) {
      callOnEvenIfCancelled(SerialExecutor::main(), [&] { meetings->setSessionPath(folder->string(), meetingID); });
    }
    // The flags are read now that the engine runs: the user may have flipped them since.
    for (const LiveTrack track : {LiveTrack::microphone, LiveTrack::system}) {
      bool muted = false;
      if (!stepOnMain(weak, [&muted, track](RecordingStore& store) {
            muted = (track == LiveTrack::microphone ? store.micMuted : store.systemMuted).value();
          })) {
        return;
      }
      if (!muted) continue;
      try {
        capture->setMuted(track, true);
      } catch (...) {
      }
    }
    std::optional<CaptureDegradation> degradation;
    try {
      degradation = capture->startDegradation();
    } catch (...) {
    }
    if (degradation) {
      stepOnMain(weak, [degradation](RecordingStore& store) { store.systemTrackNotice.set(degradation); });
    }
  });
}

void RecordingStore::startDegradations() {
  degradationTask_.cancel();
  degradationTask_ = DetachedTask<>([weak = weak_from_this(), capture = capture_, previousStop = lastCaptureStop_] {
    // The last recording's stop ends the streams read before it: this one's are read after.
    previousStop.wait();
    auto degradations = capture->degradations();
    while (auto element = degradations.next()) {
      if (Cancellation::isCancelled()) return;
      if (*element) {
        VornLog::recording.warning("degraded", {{"permission", LogValue::flag((*element)->isPermission)}});
      } else {
        VornLog::recording.notice("degradation-cleared");
      }
      if (!stepOnMain(weak, [notice = *element](RecordingStore& store) { store.systemTrackNotice.set(notice); })) {
        return;
      }
    }
  });
}

void RecordingStore::startTick() {
  if (tickTask_) tickTask_->cancel();
  tickTask_ = std::make_shared<Tick>();
  // Each second schedules the next; the count is of one-second waits on the continuous
  // clock, so paused time and time outside a recording never count.
  struct Chain {
    static void schedule(const Weak& weak, const std::shared_ptr<Tick>& tick) {
      tick->next = SerialExecutor::main().postAfter(std::chrono::seconds(1), [weak, tick] {
        if (tick->cancelled) return;
        auto store = weak.lock();
        if (!store) return;
        const auto* recording = store->phase.value().as<RecordingPhase::recording>();
        if (recording && !recording->paused) store->elapsedSeconds.set(store->elapsedSeconds.value() + 1);
        schedule(weak, tick);
      });
    }
  };
  Chain::schedule(weak_from_this(), tickTask_);
}

void RecordingStore::startLevels() {
  levelTask_.cancel();
  levelTask_ = DetachedTask<>([weak = weak_from_this(), capture = capture_, previousStop = lastCaptureStop_] {
    previousStop.wait();
    auto store = weak.lock();
    if (!store) return;
    auto stream = capture->levels();
    while (auto value = stream.next()) {
      if (!stepOnMain(weak, [value = *value](RecordingStore& s) { s.applyLevels(value); })) break;
    }
    // The hold taken above ends on the main thread, where the store lives.
    SerialExecutor::main().post([store = std::move(store)] {});
  });
}

void RecordingStore::applyLevels(const CaptureLevels& received) {
  const auto* recording = phase.value().as<RecordingPhase::recording>();
  if (!recording) return;
  const CaptureLevels target = recording->paused ? CaptureLevels{0, 0} : received;
  if (!(target == levels.value())) levels.set(target);
}

void RecordingStore::abortStart(std::exception_ptr error, const UUID& meetingID,
                                const std::shared_ptr<MeetingStore>& meetings) {
  // A late failure of a recording already stopped must leave the one running now alone.
  if (!isRecording() || activeMeetingID.value() != meetingID) return;

  captureStartTask_.reset();
  if (tickTask_) tickTask_->cancel();
  levelTask_.cancel();
  liveFeedTask_.cancel();
  liveEventTask_.cancel();
  degradationTask_.cancel();
  if (auto session = std::exchange(liveSession_, nullptr)) {
    DetachedTask<>([session] {
      try {
        session->finish();
      } catch (...) {
      }
    });
  }

  phase.set(phaseAfterRecording());
  activeSource.set(std::nullopt);
  detectedSource_.reset();
  recordingFromDetection_ = false;
  activeMeetingID.set(std::nullopt);
  elapsedSeconds.set(0);
  levels.set(CaptureLevels{0, 0});
  liveUtterances.set({});
  livePartials.set({});

  meetings->deleteMeeting(meetingID);
  const bool permission = isPermissionDenied(error);
  CaptureStartFailure failure = permission
                                    ? CaptureStartFailure(RecordingTexts::permissionDenied(), true, meetingID)
                                    : CaptureStartFailure(RecordingTexts::couldNotStart(RecordingTexts::errorDescription(error)), false, meetingID);
  VornLog::recording.error("start.rollback", {{"error", LogValue::error(error)}, {"permission", LogValue::flag(permission)}},
                           meetingID);
  reportStartFailure(std::move(failure));
  callHook(onTranscriptionSettled);
  resumeYieldedIfIdle(meetings);
}

void RecordingStore::reportStartFailure(CaptureStartFailure failure) {
  const std::string message = failure.message;
  startFailure.set(std::move(failure));
  Notifier::notify("vorn.capture.failed", RecordingTexts::couldNotStartTitle(), message);
}

void RecordingStore::queueEngineCall(std::function<void(CaptureEngine&)> call) {
  engineLane_ = DetachedTask<>([previous = engineLane_, capture = capture_, call = std::move(call)] {
    previous.wait();
    try {
      call(*capture);
    } catch (...) {
      // Pause, resume and mute cannot fail in the contract; a conformer that throws anyway
      // leaves the recording as it is.
    }
  });
}

void RecordingStore::togglePause() {
  const auto* recording = phase.value().as<RecordingPhase::recording>();
  if (!recording) return;
  const bool wasPaused = recording->paused;
  phase.set(RecordingPhase::recording{!wasPaused});
  queueEngineCall([wasPaused](CaptureEngine& capture) { wasPaused ? capture.resume() : capture.pause(); });
}

void RecordingStore::toggleMute(LiveTrack track) {
  if (!isRecording()) return;
  Observable<bool>& flag = track == LiveTrack::microphone ? micMuted : systemMuted;
  const bool muted = !flag.value();
  flag.set(muted);
  if (track == LiveTrack::microphone) {
    if (const auto target = muteSyncTarget()) {
      DetachedTask<>([post = muteSync_.post, client = *target] {
        try {
          if (post) post(client);
        } catch (...) {
        }
      });
    }
  }
  queueEngineCall([track, muted](CaptureEngine& capture) { capture.setMuted(track, muted); });
}

}  // namespace vorn
