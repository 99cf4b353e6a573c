// The system track's recorders started beside the session: a track that did not start
// (its application had no audio yet, or the sound server failed it) is tried again while
// the session runs, and a track the sound system ended is sought again. A tap's start asks
// the sound server several questions and opens streams, which takes seconds on a busy or
// unanswering server: it runs on a thread of its own, and the pass that found it due goes
// on at once, as do pause, mute and stop.

#include "Audio/CaptureEngineState.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Infra/Logging/VornLog.hpp"

namespace vorn {

void RealCaptureEngine::State::rearmTapIfDueLocked() {
  if (!pendingTapMode || !sessionDirectory || tapStarting) return;
  if (tapRetryAt) {
    if (ContinuousClock::current().now() < *tapRetryAt) return;
  } else {
    if (++drainsSinceTapRetry < kTapRetryPasses) return;
    drainsSinceTapRetry = 0;
  }
  startTapBesideLocked(TapStart::arm);
}

void RealCaptureEngine::State::scheduleTapRetryLocked(const std::exception& error, bool atStart) {
  const auto* tapError = dynamic_cast<const ProcessTapRecorder::TapError*>(&error);
  if (tapError && tapError->as<ProcessTapRecorder::TapError::noMatchingProcess>()) {
    // Still no audio from the application: it is looked for every tenth pass.
    tapRetryAt.reset();
    tapRetryFailures = 0;
    return;
  }
  // Anything else may pass (a busy server, no client slot free for a moment): the track
  // is sought again as a lost one is, for as long as the session runs.
  ++tapRetryFailures;
  tapRetryAt = ContinuousClock::current().now() + reconnectBackOff(tapRetryFailures);
  const std::string description = error.what();
  if (!atStart && description != lastTapRetryFailure) {
    VornLog::capture.warning("systrack.retry-failed", {{"error", LogValue::error(error)}});
  }
  lastTapRetryFailure = description;
}

void RealCaptureEngine::State::startTapBesideLocked(TapStart purpose) {
  const bool arming = purpose == TapStart::arm;
  if (tapStarting || (arming ? !pendingTapMode : !(sysMode && sysWriter))) return;
  const ProcessTapRecorder::Mode mode = arming ? *pendingTapMode : *sysMode;
  // A track that goes on keeps its rate, whatever the new output's.
  const std::optional<double> rate = arming ? std::nullopt : std::optional<double>(sysWriter->sampleRate());
  tapStarting = true;
  try {
    DetachedTask<void>([weak = weak_from_this(), session = session, purpose, mode, rate] {
      std::unique_ptr<ProcessTapRecorder> recorder;  // declared first: one not kept ends off the lock
      std::exception_ptr failure;
      try {
        recorder = std::make_unique<ProcessTapRecorder>();
        recorder->start(mode, rate);
      } catch (...) {
        failure = std::current_exception();
      }
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      state->tapStartedLocked(session, purpose, recorder, failure);
    });
  } catch (const std::exception&) {
    tapStarting = false;  // no thread to start it on: the next due pass tries again
  }
}

void RealCaptureEngine::State::tapStartedLocked(std::uint64_t startedIn, TapStart purpose,
                                                std::unique_ptr<ProcessTapRecorder>& recorder,
                                                const std::exception_ptr& failure) {
  // A later session has its own starts; one that is over, or stopping, keeps nothing.
  if (startedIn != session) return;
  tapStarting = false;
  if (!sessionDirectory || stopping) return;

  if (purpose == TapStart::rejoin) {
    if (failure && sysLink.lost) sysLink.rejoinFailed = true;
    if (failure || !sysLink.lost || tap) return;  // the next try comes with the back-off
    tap = std::move(recorder);
    sysLink.lost = false;
    sysLink.anchorWaits = 0;
    sysLink.placement = {};
    VornLog::capture.notice("track.rearmed", {{"track", LogValue::tag(LiveTrack::system)}}, std::nullopt, true);
    return;
  }

  if (!pendingTapMode) return;
  std::unique_ptr<SegmentedTrackWriter> writer;
  try {
    if (failure) std::rethrow_exception(failure);
    writer = std::make_unique<SegmentedTrackWriter>(*sessionDirectory, "sys", recorder->sampleRate(), 30, 5);
  } catch (const std::exception& error) {
    scheduleTapRetryLocked(error, false);
    return;
  } catch (...) {
    return;
  }
  tap = std::move(recorder);
  sysWriter = std::move(writer);
  sysMode = std::move(pendingTapMode);
  pendingTapMode.reset();
  tapRetryAt.reset();
  appendEventLocked("sys-track-armed");
  VornLog::capture.notice("systrack.armed");
  if (lastInfo) {
    lastInfo->systemTrackActive = true;
    lastInfo->systemTrackFailure.reset();
  }
  // What was told of the track's absence is over; a full disk told stands.
  degradationSubscribers.yield(writeFailureDegradationLocked(), degradationsThrough);
}

}  // namespace vorn
