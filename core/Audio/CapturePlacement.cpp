// Where each sample of a track lies on the host clock, and what a pause, a resume and a
// mute make of it: a track's audio may reach the drain seconds after it was played (an
// application's tap holds it back while the server does), so the person's moments cut
// the tracks by the place of each sample, never by when it arrived.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Audio/CaptureEngineState.hpp"
#include "Platform/HostClock.hpp"

namespace vorn {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// The first of a recorder's samples that lies at or after `hostTime`, by its anchor and
// its count; an open end (0) is never reached.
std::int64_t frameAt(const Placement& placement, double sampleRate, std::uint64_t hostTime) {
  if (hostTime == 0) return kNever;
  if (hostTime <= placement.anchor) return 0;
  const HostTimeBase base = HostClock::current().timeBase();
  if (base.denom == 0 || !(sampleRate > 0)) return 0;
  const long double seconds =
      static_cast<long double>(hostTime - placement.anchor) * base.numer / base.denom / 1e9L;
  return static_cast<std::int64_t>(std::ceil(seconds * sampleRate - 1e-6L));
}

// Walks a recorder's samples [first, first + frames), placed by `placement`, in runs that
// end wherever a pause, a mute or the floor changes what becomes of a sample:
// `run(at, next, dropped, silenced)`, in order.
using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

template <class Run>
void eachPlacedRun(const Placement& placement, double sampleRate, const Spans& paused, const Spans& muted,
                   std::int64_t first, std::int64_t frames, Run&& run) {
  const std::int64_t floor = placement.floor == 0 ? 0 : frameAt(placement, sampleRate, placement.floor);
  const std::int64_t end = first + frames;
  for (std::int64_t at = first; at < end;) {
    std::int64_t next = end;
    // Whether `at` lies in one of the spans; `next` is brought back to the span's nearest edge.
    const auto within = [&](const Spans& spans) {
      bool inside = false;
      for (const auto& [from, to] : spans) {
        const std::int64_t begin = frameAt(placement, sampleRate, from), stop = frameAt(placement, sampleRate, to);
        if (begin <= at && at < stop) {
          inside = true;
          next = std::min(next, stop);
        } else if (begin > at) {
          next = std::min(next, begin);
        }
      }
      return inside;
    };
    bool dropped = at < floor;
    if (dropped) next = std::min(next, floor);
    if (within(paused)) dropped = true;
    const bool silenced = within(muted);
    run(at, next, dropped, silenced);
    at = next;
  }
}

// Keeps the samples of the run [at, next) of those from `first` on at the front of
// `samples`, after the `kept` kept so far: none when dropped, zeros when silenced.
void keepRun(std::int16_t* samples, std::int64_t first, std::int64_t at, std::int64_t next, bool dropped,
             bool silenced, std::int64_t& kept) {
  if (dropped) return;
  const std::int64_t count = next - at;
  std::int16_t* run = samples + (at - first);
  if (silenced) std::fill_n(run, count, std::int16_t{0});
  if (run != samples + kept) std::memmove(samples + kept, run, static_cast<std::size_t>(count) * sizeof *run);
  kept += count;
}

}  // namespace

RealCaptureEngine::State::Placed RealCaptureEngine::State::placeLocked(LiveTrack track, Placement& placement,
                                                                       std::int64_t first, std::int16_t* samples,
                                                                       std::int64_t frames, double sampleRate,
                                                                       bool live) {
  const bool isMic = track == LiveTrack::microphone;
  SegmentedTrackWriter* writer = isMic ? micWriter.get() : sysWriter.get();
  CaptureWriteFailureGate& gate = isMic ? micWriteGate : sysWriteGate;
  const auto& muted = (isMic ? micLink : sysLink).mutedSpans;

  // The kept samples gather at the front of `samples`, in order, and go to the writer in
  // pieces cut where the track reaches a pause: that seal ends the segment there.
  std::int64_t kept = 0, pieceStart = 0;
  bool appended = false, failed = false;
  auto writePiece = [&] {
    const std::int64_t count = kept - pieceStart;
    if (count <= 0 || !writer) return;
    appended = true;
    const std::int64_t before = writer->totalFrames();
    try {
      writer->append(samples + pieceStart, count);
    } catch (...) {
      failed = true;
    }
    // Live audio is what the recording holds: a failed append publishes only the part of
    // it that reached the segment file, so what listeners counted is what a crash keeps.
    const std::int64_t written = writer->totalFrames() - before;
    if (live && written > 0) publishLiveLocked(track, samples + pieceStart, written, sampleRate);
    pieceStart = kept;
  };
  auto reachPauses = [&](std::int64_t at) {
    for (; placement.pausesReached < pausedSpans.size(); ++placement.pausesReached) {
      if (frameAt(placement, sampleRate, pausedSpans[placement.pausesReached].first) > at) return;
      writePiece();
      sealLocked(track);
    }
  };

  eachPlacedRun(placement, sampleRate, pausedSpans, muted, first, frames,
                [&](std::int64_t at, std::int64_t next, bool dropped, bool silenced) {
                  reachPauses(at);
                  keepRun(samples, first, at, next, dropped, silenced, kept);
                });
  reachPauses(first + frames);
  writePiece();

  if (!writer) {
    if (kept > 0) gate.recordSuccess();
  } else if (failed) {
    if (gate.recordFailure()) publishWriteFailureLocked();
  } else if (appended) {
    gate.recordSuccess();
  }
  return {rmsLevel(samples, kept), kept};
}

RealCaptureEngine::State::Placed RealCaptureEngine::State::drainLiveLocked(ProcessTapRecorder& recorder,
                                                                           bool& more) {
  std::int16_t* buffer = drainBuffer.data();
  std::int64_t first = 0;
  const std::int64_t frames = recorder.readLive(buffer, static_cast<std::int64_t>(drainBuffer.size()), first);
  if (frames == static_cast<std::int64_t>(drainBuffer.size())) more = true;
  // Placed by its own anchor, as the track's samples are by theirs: a sample played while
  // paused is not shown, a muted one is shown as silence. A view without host times is
  // taken as played now.
  const Placement placement{.anchor = recorder.liveAnchor().value()};
  std::int64_t kept = 0;
  if (placement.anchored()) {
    eachPlacedRun(placement, recorder.sampleRate(), pausedSpans, sysLink.mutedSpans, first, frames,
                  [&](std::int64_t at, std::int64_t next, bool dropped, bool silenced) {
                    keepRun(buffer, first, at, next, dropped, silenced, kept);
                  });
  } else if (!paused) {
    keepRun(buffer, first, first, first + frames, false, mutedTracks.count(LiveTrack::system) > 0, kept);
  }
  if (kept > 0) publishLiveLocked(LiveTrack::system, buffer, kept, recorder.sampleRate());
  return {rmsLevel(buffer, kept), kept};
}

RealCaptureEngine::State::Placed RealCaptureEngine::State::placeSilenceLocked(LiveTrack track, Placement& placement,
                                                                              std::int64_t first, std::int64_t frames,
                                                                              double sampleRate) {
  Placed total;
  const auto piece = static_cast<std::int64_t>(drainBuffer.size());
  for (std::int64_t done = 0; done < frames; done += piece) {
    std::fill(drainBuffer.begin(), drainBuffer.end(), std::int16_t{0});
    total.kept +=
        placeLocked(track, placement, first + done, drainBuffer.data(), std::min(piece, frames - done), sampleRate, false)
            .kept;
  }
  return total;
}

void RealCaptureEngine::State::sealLocked(LiveTrack track) {
  SegmentedTrackWriter* writer = track == LiveTrack::microphone ? micWriter.get() : sysWriter.get();
  if (!writer) return;
  try {
    writer->sealCurrent();
  } catch (...) {
    // The writer keeps the segment open and finishes the seal at its next call.
  }
}

void RealCaptureEngine::State::giveUpLatePausesLocked(bool micEmptied, bool sysEmptied) {
  const std::uint64_t now = HostClock::current().now();
  const HostTimeBase base = HostClock::current().timeBase();
  if (base.numer == 0) return;
  // The longest a tap may hold a track's audio back: past it, what played before the pause
  // will not come.
  const auto wait = static_cast<std::uint64_t>(SystemAudioTap::kLongestCatchUpSeconds * 1e9 * base.denom / base.numer);
  auto giveUp = [&](LiveTrack track, Placement& placement, double rate) {
    if (!placement.anchored() || placement.pausesReached >= pausedSpans.size()) return;
    const std::uint64_t moment = pausedSpans[placement.pausesReached].first;
    if (now < moment + wait) return;
    const std::int64_t missing = frameAt(placement, rate, moment) - placement.taken;
    // Written as silence where it belonged, and whatever of it still comes is left out.
    const Placed placed = placeSilenceLocked(track, placement, placement.taken, std::max<std::int64_t>(missing, 0), rate);
    placement.floor = moment;
    if (placement.pausesReached < pausedSpans.size() && pausedSpans[placement.pausesReached].first == moment) {
      ++placement.pausesReached;
      sealLocked(track);
    }
    logDroppedLocked(track, placed.kept, rate);
  };
  // Only a track whose ring this pass emptied: audio still in it has come in time.
  if (mic && micEmptied) giveUp(LiveTrack::microphone, micLink.placement, mic->sampleRate());
  if (tap && sysEmptied) giveUp(LiveTrack::system, sysLink.placement, tap->sampleRate());
}

}  // namespace vorn
