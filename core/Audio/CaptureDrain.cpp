// The capture engine's drain pass: what the rings hold goes to the segment writers, with
// levels, live audio, clock anchors, the overrun warning, the system-track retry and the
// write-failure gate on the way.

#include <algorithm>
#include <cmath>

#include "Audio/CaptureEngineState.hpp"
#include "Audio/Manifest.hpp"
#include "Infra/Date.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"

namespace vorn {

RealCaptureEngine::State::State(std::optional<bool> echoCancellation)
    : echoCancellationOverride(echoCancellation), drainBuffer(kDrainBytes / 2) {}

RealCaptureEngine::State::~State() {
  // An engine dropped without stop: its subscribers are told the streams have ended.
  levelSubscribers.finishAll();
  liveSubscribers.finishAll();
  degradationSubscribers.finishAll();
}

double RealCaptureEngine::rmsLevel(const std::int16_t* samples, std::int64_t count) {
  if (count <= 0) return 0;
  double sum = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    const double v = samples[i] / 32768.0;
    sum += v * v;
  }
  const double meanSquare = sum / static_cast<double>(count);
  if (!(meanSquare > 0)) return 0;
  const double level = (20 * std::log10(std::sqrt(meanSquare)) + 50) / 50;
  return std::clamp(level, 0.0, 1.0);
}

bool RealCaptureEngine::State::passLocked(bool retry) {
  if (retry) {
    followLinksLocked();
    // While the sound system is away, a missing application cannot be told from a
    // missing server: the retry waits for the outage to end.
    if (!outagePublished) rearmTapIfDueLocked();
  }
  writeAnchorsIfReadyLocked();
  noteOverrunsIfNewlySeenLocked();
  noteTapDropsLocked();
  noteStreamsMissingLocked();
  noteMicLossLocked();
  bool micMore = false, sysMore = false;
  double micLevel = 0, sysLevel = 0;
  if (mic && micLink.placement.anchored()) {
    micLevel = drainLocked(LiveTrack::microphone, mic->context(), micLink.placement, mic->sampleRate(), micMore).level;
  }
  // An application's track waits for what the server holds back: the meter and live
  // captions follow its tap's live view instead, which does not.
  if (tap && sysLink.placement.anchored()) {
    sysLevel = drainLocked(LiveTrack::system, tap->context(), sysLink.placement, tap->sampleRate(), sysMore,
                           !tap->hasLiveView())
                   .level;
  }
  bool liveMore = false;
  if (tap && tap->hasLiveView()) sysLevel = drainLiveLocked(*tap, liveMore).level;
  if (retry) giveUpLatePausesLocked(!micMore, !sysMore);
  levelSubscribers.yield(paused ? CaptureLevels{0, 0} : CaptureLevels{micLevel, sysLevel}, levelsThrough);
  return micMore || sysMore || liveMore;
}

void RealCaptureEngine::State::flushLocked() {
  settleAnchorLocked(LiveTrack::microphone, true);
  settleAnchorLocked(LiveTrack::system, true);
  while (passLocked(false)) {
  }
}

void RealCaptureEngine::State::drainWhileStoppingLocked() {
  // Audio that comes during the wait is written as it comes, after the best anchor known
  // (as the stop's last pass would), so a catch-up longer than the ring holds is kept.
  settleAnchorLocked(LiveTrack::microphone, true);
  settleAnchorLocked(LiveTrack::system, true);
  drainRingsLocked();
}

void RealCaptureEngine::State::drainRingsLocked() {
  for (bool more = true; more;) {
    more = false;
    if (mic && micLink.placement.anchored()) {
      drainLocked(LiveTrack::microphone, mic->context(), micLink.placement, mic->sampleRate(), more);
    }
    if (tap && sysLink.placement.anchored()) {
      drainLocked(LiveTrack::system, tap->context(), sysLink.placement, tap->sampleRate(), more, !tap->hasLiveView());
    }
    if (tap && tap->hasLiveView()) drainLiveLocked(*tap, more);
  }
}

void RealCaptureEngine::State::writeOwedSilenceLocked() {
  if (mic) writeOwedSilenceLocked(LiveTrack::microphone, mic->context(), micLink.placement, mic->sampleRate());
  if (tap) writeOwedSilenceLocked(LiveTrack::system, tap->context(), sysLink.placement, tap->sampleRate());
}

void RealCaptureEngine::State::writeOwedSilenceLocked(LiveTrack track, CaptureRingContext& context,
                                                      Placement& placement, double rate) {
  const std::int64_t owed = context.takeOwedSilence();
  // Like the audio it stands for: in its place after what the ring held, and only after
  // the anchor.
  if (owed <= 0 || !placement.anchored()) return;
  placeSilenceLocked(track, placement, placement.taken, owed, rate);
  placement.taken += owed;
}

void RealCaptureEngine::State::appendSilenceLocked(LiveTrack track, std::int64_t frames) {
  const bool isMic = track == LiveTrack::microphone;
  SegmentedTrackWriter* writer = isMic ? micWriter.get() : sysWriter.get();
  if (!writer || frames <= 0) return;
  static const std::vector<std::int16_t> silence(65536, 0);
  CaptureWriteFailureGate& gate = isMic ? micWriteGate : sysWriteGate;
  try {
    for (std::int64_t left = frames; left > 0;) {
      const std::int64_t piece = std::min<std::int64_t>(left, static_cast<std::int64_t>(silence.size()));
      writer->append(silence.data(), piece);
      left -= piece;
    }
    gate.recordSuccess();
  } catch (...) {
    if (gate.recordFailure()) publishWriteFailureLocked();
  }
}

RealCaptureEngine::State::Placed RealCaptureEngine::State::drainLocked(LiveTrack track, CaptureRingContext& context,
                                                                       Placement& placement, double sampleRate,
                                                                       bool& more, bool live) {
  std::int16_t* buffer = drainBuffer.data();
  const std::size_t bytes = context.read(buffer, kDrainBytes);
  if (bytes == kDrainBytes) more = true;
  // An empty ring still tells whether the track has reached a pause.
  const auto frames = static_cast<std::int64_t>(bytes / 2);
  const Placed placed = placeLocked(track, placement, placement.taken, buffer, frames, sampleRate, live);
  placement.taken += frames;
  return placed;
}

void RealCaptureEngine::State::logDroppedLocked(LiveTrack track, std::int64_t frames, double sampleRate) {
  if (frames <= 0) return;
  const LogMetadata size{{"frames", LogValue::count(frames)},
                         {"seconds", LogValue::seconds(static_cast<double>(frames) / sampleRate)}};
  if (track == LiveTrack::microphone) {
    VornLog::capture.warning("mictrack.dropped", size);
  } else {
    VornLog::capture.warning("systrack.dropped", size);
  }
}

void RealCaptureEngine::State::publishLiveLocked(LiveTrack track, const std::int16_t* samples, std::int64_t frames,
                                                 double sampleRate) {
  if (liveSubscribers.empty(liveThrough)) return;
  liveSubscribers.yield(LiveAudioChunk{track, std::vector<std::int16_t>(samples, samples + frames), sampleRate},
                        liveThrough);
}

void RealCaptureEngine::State::publishWriteFailureLocked() {
  const CaptureWriteFailureGate gate;
  VornLog::capture.error("write.failing", {{"threshold", LogValue::count(gate.threshold)}});
  degradationSubscribers.yield(writeFailureDegradationLocked(), degradationsThrough);
}

std::optional<CaptureDegradation> RealCaptureEngine::State::writeFailureDegradationLocked() const {
  if (!micWriteGate.surfaced && !sysWriteGate.surfaced) return std::nullopt;
  return CaptureDegradation{
      VornCoreL10n::string("Audio isn't being saved — the disk may be full. Stop this recording and free up space."),
      false};
}

void RealCaptureEngine::State::noteOverrunsIfNewlySeenLocked() {
  if (overrunWarned || (!mic && !tap)) return;
  const std::uint64_t micOverruns = mic ? mic->context().overruns() : 0;
  const std::uint64_t sysOverruns = tap ? tap->context().overruns() : 0;
  if (micOverruns == 0 && sysOverruns == 0) return;
  overrunWarned = true;
  VornLog::capture.warning("ring.overrun", {{"mic", LogValue::count(static_cast<std::int64_t>(micOverruns))},
                                            {"sys", LogValue::count(static_cast<std::int64_t>(sysOverruns))}});
}

void RealCaptureEngine::State::noteTapDropsLocked() {
  if (tap) noteTapDropsLocked(*tap);
}

void RealCaptureEngine::State::noteTapDropsLocked(ProcessTapRecorder& recorder) {
  // A stream the tap could not record (no memory for its queue, or the server did not let
  // it in time) is missing until a later look records it.
  if (const int streams = recorder.takeStreamsLeftOut(); streams > 0) {
    VornLog::capture.warning("systrack.streamLeftOut", {{"streams", LogValue::count(streams)}});
  }
  logDroppedLocked(LiveTrack::system, recorder.takeDroppedFrames(), recorder.sampleRate());
}

void RealCaptureEngine::State::noteStreamsMissingLocked() {
  // A full disk told stands: nothing of the meeting may be saved, whichever streams the
  // tap records.
  if (stopping || !lookAtStreamsMissingLocked() || outagePublished || writeFailureDegradationLocked()) return;
  degradationSubscribers.yield(streamsMissingDegradationLocked(), degradationsThrough);
}

bool RealCaptureEngine::State::lookAtStreamsMissingLocked() {
  // Only an application's tap records its streams one by one; a system-wide one records
  // the output's monitor, which misses none.
  if (!tap || !sysMode || !sysMode->as<ProcessTapRecorder::Mode::processGroup>()) return false;
  std::vector<SystemAudioProcess> missing = tap->streamsMissing();
  std::sort(missing.begin(), missing.end(), [](const auto& a, const auto& b) { return a.objectID < b.objectID; });
  // A stream is its object: one that only starts or stops playing is no change.
  const auto sameStream = [](const auto& a, const auto& b) { return a.objectID == b.objectID; };
  if (std::equal(missing.begin(), missing.end(), streamsMissing.begin(), streamsMissing.end(), sameStream)) {
    return false;
  }
  const bool hadSome = !streamsMissing.empty();
  streamsMissing = std::move(missing);
  if (streamsMissing.empty()) {
    VornLog::capture.notice("systrack.streamMissing.over", {}, std::nullopt, true);
    return hadSome;
  }
  // The log takes no text from the running program: each stream is named by its object id
  // and pid, on a line of its own with how many are missing.
  const auto count = static_cast<std::int64_t>(streamsMissing.size());
  for (const SystemAudioProcess& stream : streamsMissing) {
    VornLog::capture.warning("systrack.streamMissing", {{"streams", LogValue::count(count)},
                                                        {"stream", LogValue::count(stream.objectID)},
                                                        {"pid", LogValue::count(stream.pid)}});
  }
  return !hadSome;
}

std::optional<CaptureDegradation> RealCaptureEngine::State::streamsMissingDegradationLocked() const {
  const auto* group = sysMode ? sysMode->as<ProcessTapRecorder::Mode::processGroup>() : nullptr;
  if (streamsMissing.empty() || !group) return std::nullopt;
  return CaptureDegradation{
      VornCoreL10n::string("Part of %@'s audio can't be recorded — recording the rest", {group->bundlePrefix}), false};
}

void RealCaptureEngine::State::noteMicLossLocked() {
  if (mic) logDroppedLocked(LiveTrack::microphone, mic->context().takeLostSamples(), mic->sampleRate());
}

void RealCaptureEngine::State::appendLineLocked(std::string_view line) {
  if (!sessionDirectory) return;
  try {
    // The engine's own lines are not flushed: the segment records that follow are.
    Manifest::append(*sessionDirectory, line, false);
  } catch (...) {
  }
}

void RealCaptureEngine::State::appendEventLocked(std::string_view event) {
  appendLineLocked(Manifest::eventLine(event, Date::now().timeIntervalSince1970()));
}

void RealCaptureEngine::State::sealWritersLocked() {
  sealLocked(LiveTrack::microphone);
  sealLocked(LiveTrack::system);
}

void RealCaptureEngine::State::closeSubscribersLocked() {
  levelsThrough = levelSubscribers.close();
  liveThrough = liveSubscribers.close();
  degradationsThrough = degradationSubscribers.close();
}

}  // namespace vorn
