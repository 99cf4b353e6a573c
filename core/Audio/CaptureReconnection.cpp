// The capture engine across a sound system that goes away and comes back: a track whose
// recorder the sound system ended (the server stopped, the device vanished, the default
// device changed) is lost; what its ring held is written and its segment sealed, and a
// new recorder is sought at once, then after 0.5 s, 1 s and every 2 s while the session
// runs. The user is told as soon as a track is lost and the first try failed, and told
// again when every lost track runs again. Every recorder's audio waits in its ring until
// its anchor line is written: no audio reaches a file without its place on the clock, and
// for a new recorder the gap is written as silence first, so what follows it lies at its
// true time in the track.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Audio/CaptureEngineState.hpp"
#include "Audio/Manifest.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Platform/HostClock.hpp"

namespace vorn {

namespace {

using namespace std::chrono_literals;

// Passes a recorder's audio waits for its timed anchor before the bound by the sample
// count stands in for it. The timed one comes a second of audio after the first.
constexpr int kAnchorWaitPasses = 20;

}  // namespace

void RealCaptureEngine::State::followLinksLocked() {
  bool newlyLost = false;
  if (mic && mic->hasEnded()) {
    loseTrackLocked(LiveTrack::microphone);
    newlyLost = true;
  }
  // A new tap that ends while the one it replaces still hands over its last audio is
  // followed once that one is done: one retiring tap at a time.
  if (tap && !retiring && tap->hasEnded()) {
    loseTrackLocked(LiveTrack::system);
    newlyLost = true;
  }
  if (!micLink.lost && !sysLink.lost && !outagePublished) return;

  const ClockInstant now = ContinuousClock::current().now();
  if (newlyLost) {
    reconnectAttempts = 0;
    nextReconnect = now;
  }
  if ((micLink.lost || sysLink.lost) && nextReconnect && now >= *nextReconnect) {
    reconnectLocked();
    ++reconnectAttempts;
    nextReconnect = now + reconnectBackOff(reconnectAttempts);
  }

  // The first new tap still starting has not failed yet: an output switch is no outage.
  // Once one failed, the next still starting (a server that accepts but answers slowly)
  // hides nothing.
  const bool sysOut = sysLink.lost && (!tapStarting || sysLink.rejoinFailed);
  if ((micLink.lost || sysOut) && !outagePublished) {
    outagePublished = true;
    VornLog::capture.warning("outage", {{"mic", LogValue::flag(micLink.lost)}, {"sys", LogValue::flag(sysLink.lost)}});
    degradationSubscribers.yield(
        CaptureDegradation{
            VornCoreL10n::string(
                "The sound server stopped — reconnecting; this part of the meeting isn't being recorded"),
            false},
        degradationsThrough);
  } else if (!micLink.lost && !sysLink.lost && outagePublished) {
    outagePublished = false;
    nextReconnect.reset();
    VornLog::capture.notice("outage.over", {}, std::nullopt, true);
    // A system track still waiting for its application keeps saying so, and one with
    // streams it cannot record says so again, as its tap sees them now; a full disk told
    // before the outage stands over both.
    lookAtStreamsMissingLocked();
    std::optional<CaptureDegradation> still = streamsMissingDegradationLocked();
    if (pendingTapMode && lastInfo) still = lastInfo->systemTrackFailure;
    if (auto disk = writeFailureDegradationLocked()) still = std::move(disk);
    degradationSubscribers.yield(still, degradationsThrough);
  }
}

void RealCaptureEngine::State::loseTrackLocked(LiveTrack track) {
  // What the ring holds was captured before the end and belongs to the track, at the
  // best place known for it: an input that ended within its first second has no timed
  // anchor yet.
  settleAnchorLocked(track, true);
  if (track == LiveTrack::microphone) {
    // Stopped first, so nothing arrives after what is written below (an input that only
    // moved away still delivers).
    mic->stop();
    if (micLink.placement.anchored()) {
      for (bool more = true; more;) {
        more = false;
        drainLocked(track, mic->context(), micLink.placement, mic->sampleRate(), more);
      }
      writeOwedSilenceLocked(track, mic->context(), micLink.placement, mic->sampleRate());
    }
    noteMicLossLocked();
    sealLocked(track);
    mic.reset();
    micLink.placement = {};
  } else {
    // A tap hands over the last audio the server held, which may take seconds: it stops
    // on a thread of its own, and what it hands over meanwhile reaches the track in its
    // place, while the person's stop, pause or mute takes effect at once.
    retiring = RetiringTap{std::shared_ptr<ProcessTapRecorder>(std::move(tap)), std::exchange(sysLink.placement, {})};
    retiringTask = DetachedTask<void>([weak = weak_from_this(), recorder = retiring->recorder] {
      // Whatever its stop meets, the tap is retired: what it handed over is written, and a
      // newer recorder joins the track.
      try {
        recorder->stop([&weak, &recorder] {
          if (const auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->drainRetiringLocked(*recorder);
          }
        });
      } catch (...) {
        try {
          VornLog::capture.error("systrack.retire-failed", {{"error", LogValue::error(std::current_exception())}});
        } catch (...) {
        }
      }
      if (const auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->retireLocked(*recorder);
      }
    });
    sysLink.rejoinFailed = false;
  }
  (track == LiveTrack::microphone ? micLink : sysLink).lost = true;
  VornLog::capture.warning("track.lost", {{"track", LogValue::tag(track)}});
}

void RealCaptureEngine::State::drainRetiringLocked(ProcessTapRecorder& recorder) {
  // A tap retired already (by a stop that met a fault) has no place in any track.
  if (!retiring || retiring->recorder.get() != &recorder) return;
  settleAnchorLocked(LiveTrack::system, recorder.anchor(), retiring->placement, true);
  if (!retiring->placement.anchored()) return;
  for (bool more = true; more;) {
    more = false;
    drainLocked(LiveTrack::system, recorder.context(), retiring->placement, recorder.sampleRate(), more,
                !recorder.hasLiveView());
  }
}

void RealCaptureEngine::State::retireLocked(ProcessTapRecorder& recorder) {
  if (!retiring || retiring->recorder.get() != &recorder) return;
  // Retired whatever fails below: a newer recorder joins the track.
  struct Retired {
    std::optional<RetiringTap>& retiring;
    ~Retired() { retiring.reset(); }
  } retired{retiring};
  drainRetiringLocked(recorder);
  writeOwedSilenceLocked(LiveTrack::system, recorder.context(), retiring->placement, recorder.sampleRate());
  noteTapDropsLocked(recorder);
  sealLocked(LiveTrack::system);
}

void RealCaptureEngine::State::reconnectLocked() {
  if (micLink.lost && micWriter) {
    try {
      mic = MicRecorder::restart(echoCancellation, micWriter->sampleRate());
      micLink.lost = false;
      micLink.anchorWaits = 0;
      micLink.placement = {};
      VornLog::capture.notice("track.rearmed", {{"track", LogValue::tag(LiveTrack::microphone)}}, std::nullopt, true);
    } catch (...) {
      mic.reset();
    }
  }
  // A new tap starts beside the session and joins the track when it runs.
  if (sysLink.lost) startTapBesideLocked(TapStart::rejoin);
}

void RealCaptureEngine::State::writeAnchorsIfReadyLocked() {
  settleAnchorLocked(LiveTrack::microphone, false);
  settleAnchorLocked(LiveTrack::system, false);
}

void RealCaptureEngine::State::settleAnchorLocked(LiveTrack track, bool now) {
  if (track == LiveTrack::microphone) {
    if (mic) settleAnchorLocked(track, mic->anchor(), micLink.placement, now);
  } else if (tap && !retiring) {
    // A new recorder joins once the one it replaces has handed over its last audio: its
    // gap is what the clock ran beyond that.
    settleAnchorLocked(track, tap->anchor(), sysLink.placement, now);
  }
}

void RealCaptureEngine::State::settleAnchorLocked(LiveTrack track, const HostTimeAnchor& anchor, Placement& placement,
                                                  bool now) {
  if (placement.anchored()) return;
  std::uint64_t hostTime = anchor.value();
  if (hostTime == 0) {
    // Waits are counted from the first audio: a device that is slow to deliver has not
    // used up its recorder's time.
    if (anchor.bound() == 0) return;
    TrackLink& link = track == LiveTrack::microphone ? micLink : sysLink;
    if (!now && ++link.anchorWaits <= kAnchorWaitPasses) return;
    hostTime = anchor.bound();
  }
  joinAnchorLocked(track, hostTime, placement);
}

void RealCaptureEngine::State::joinAnchorLocked(LiveTrack track, std::uint64_t anchor, Placement& placement) {
  const bool isMic = track == LiveTrack::microphone;
  TrackLink& link = isMic ? micLink : sysLink;
  // The anchor is kept before the line is written: a line that failed to be written is not
  // tried again. The pauses before the recorder's first sample are behind it.
  placement = {.anchor = anchor};
  while (placement.pausesReached < pausedSpans.size() && pausedSpans[placement.pausesReached].first < anchor) {
    ++placement.pausesReached;
  }
  appendLineLocked(Manifest::anchorLine(isMic ? "mic" : "sys", anchor));
  if (link.origin == 0) {
    link.origin = anchor;  // the track's first anchor line: its sample 0
    return;
  }
  SegmentedTrackWriter* writer = isMic ? micWriter.get() : sysWriter.get();
  if (!writer || anchor <= link.origin) return;
  // Where the new audio belongs: as far after the track's first sample as the host clock
  // ran between the two anchors, less the paused time in between, which no track keeps.
  const HostTimeBase base = HostClock::current().timeBase();
  if (base.denom == 0) return;
  const double ticks = static_cast<double>(anchor - link.origin) - static_cast<double>(pausedTicksBetween(link.origin, anchor));
  const double seconds = ticks * base.numer / base.denom / 1e9;
  const auto missing = static_cast<std::int64_t>(std::llround(seconds * writer->sampleRate())) - writer->totalFrames();
  VornLog::capture.notice("track.gap",
                          {{"track", LogValue::tag(track)},
                           {"gap", LogValue::seconds(std::max<std::int64_t>(missing, 0) / writer->sampleRate())}},
                          std::nullopt, true);
  appendSilenceLocked(track, missing);
}

std::uint64_t RealCaptureEngine::State::pausedTicksBetween(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t now = HostClock::current().now();
  std::uint64_t total = 0;
  for (const auto& [begin, end] : pausedSpans) {
    const std::uint64_t first = std::max(begin, from);
    const std::uint64_t last = std::min(end == 0 ? now : end, to);
    if (last > first) total += last - first;
  }
  return total;
}

}  // namespace vorn
