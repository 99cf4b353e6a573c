#pragma once
// The state of a RealCaptureEngine and the drain pass over it. Internal to the engine's
// source files. Every member function ending in "Locked" is called with `mutex` held;
// the subscriber lists have locks of their own (CaptureSubscribers).

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Audio/CaptureSubscribers.hpp"
#include "Audio/MicRecorder.hpp"
#include "Audio/ProcessTapRecorder.hpp"
#include "Audio/RealCaptureEngine.hpp"
#include "Audio/SegmentedTrackWriter.hpp"
#include "Infra/Concurrency/DetachedTask.hpp"
#include "Infra/Logging/LogInterval.hpp"
#include "Platform/Clock.hpp"

namespace vorn {

// Where one recorder's samples lie on the host clock: sample k at `anchor` plus k sample
// periods, as the recorder counts them. A pause, a resume and a mute are moments on the
// host clock, and each sample falls on its side of them by this place, however late it
// reaches the drain.
struct Placement {
  std::uint64_t anchor = 0;       // the recorder's sample 0, once its anchor line is written
  std::int64_t taken = 0;         // samples taken from its ring so far
  std::size_t pausesReached = 0;  // the session's pauses whose moment its audio has reached
  std::uint64_t floor = 0;        // audio placed before this is no longer the track's
  bool anchored() const { return anchor != 0; }
};

// One track's tie to the sound system across the session: a recorder the sound system
// ended is dropped (the track is lost) and a new one sought. Every recorder's audio waits
// in its ring until its anchor line is written, so no audio reaches a file without its
// place on the clock, and a new recorder's gap can be written as silence first.
struct TrackLink {
  bool lost = false;
  // A new recorder sought since the loss failed to start: the loss is an outage.
  bool rejoinFailed = false;
  int anchorWaits = 0;       // passes the recorder's audio has waited for its timed anchor
  std::uint64_t origin = 0;  // the track's first anchor: where its sample 0 lies
  Placement placement;       // the running recorder's
  // Muted stretches on the host clock; an open one ends at 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> mutedSpans;
};

// A system recorder the sound system ended, stopping off the engine's lock: what it still
// hands over of what played before its end reaches the track in its place, before any
// newer recorder's audio.
struct RetiringTap {
  std::shared_ptr<ProcessTapRecorder> recorder;
  Placement placement;
};

// How long the engine waits before it seeks a recorder again, after `attempts` tries that
// failed: at once, then 0.5 s, 1 s and every 2 s.
inline std::chrono::nanoseconds reconnectBackOff(int attempts) {
  using namespace std::chrono_literals;
  if (attempts <= 1) return 500ms;
  if (attempts == 2) return 1s;
  return 2s;
}

struct RealCaptureEngine::State : std::enable_shared_from_this<State> {
  explicit State(std::optional<bool> echoCancellation);
  ~State();

  std::mutex mutex;

  std::unique_ptr<MicRecorder> mic;
  std::unique_ptr<ProcessTapRecorder> tap;
  std::unique_ptr<SegmentedTrackWriter> micWriter;
  std::unique_ptr<SegmentedTrackWriter> sysWriter;
  // The audio folder; present exactly while a session runs.
  std::optional<std::filesystem::path> sessionDirectory;
  DetachedTask<void> drainTask;
  bool paused = false;
  std::set<LiveTrack> mutedTracks;
  std::optional<SessionInfo> lastInfo;
  std::optional<ProcessTapRecorder::Mode> pendingTapMode;
  int drainsSinceTapRetry = 0;
  // A system track that failed to start for another reason than an application with no
  // audio yet is tried again by time, as a lost track is: when, and after how many
  // failures. None: every tenth pass.
  std::optional<ClockInstant> tapRetryAt;
  int tapRetryFailures = 0;
  std::string lastTapRetryFailure;  // logged once until another one comes
  // A system recorder is being started beside the session, off the lock (at most one).
  bool tapStarting = false;
  const std::optional<bool> echoCancellationOverride;
  CaptureWriteFailureGate micWriteGate;
  CaptureWriteFailureGate sysWriteGate;
  std::optional<LogInterval> captureInterval;
  bool overrunWarned = false;
  // The streams the session's tap could not record when last looked at, in object-id
  // order: the person is told while there are any.
  std::vector<SystemAudioProcess> streamsMissing;

  // Reconnection (CaptureReconnection.cpp).
  bool echoCancellation = false;                   // the session's choice, for a new microphone
  std::optional<ProcessTapRecorder::Mode> sysMode;  // what the system track records
  TrackLink micLink;
  TrackLink sysLink;
  int reconnectAttempts = 0;
  std::optional<ClockInstant> nextReconnect;
  bool outagePublished = false;
  // Paused stretches of the session on the host clock; an open one ends at 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pausedSpans;
  // The lost system recorder still handing over its last audio, and the task stopping it.
  std::optional<RetiringTap> retiring;
  DetachedTask<void> retiringTask;

  // A start between its first check and its end, so a second start returns at once.
  bool starting = false;
  // A stop between its request and its end: the session takes no more changes, and a
  // start or another stop waits for its end (`stopped`).
  bool stopping = false;
  std::condition_variable stopped;
  // Counts sessions, so a drain task that wakes after its session ended makes no pass.
  std::uint64_t session = 0;
  std::vector<std::int16_t> drainBuffer;

  CaptureSubscribers<CaptureLevels> levelSubscribers;
  CaptureSubscribers<LiveAudioChunk> liveSubscribers;
  CaptureSubscribers<std::optional<CaptureDegradation>> degradationSubscribers;
  // The subscribers the session's values reach: all of them, except while it stops, when
  // those taken after the stop was asked are the next session's.
  CaptureSubscribers<CaptureLevels>::Mark levelsThrough = CaptureSubscribers<CaptureLevels>::kEveryone;
  CaptureSubscribers<LiveAudioChunk>::Mark liveThrough = CaptureSubscribers<LiveAudioChunk>::kEveryone;
  CaptureSubscribers<std::optional<CaptureDegradation>>::Mark degradationsThrough =
      CaptureSubscribers<std::optional<CaptureDegradation>>::kEveryone;

  // One pass; `retry` runs the system-track retry step. True when a ring gave a full
  // pass's worth and may hold more.
  bool passLocked(bool retry);
  // Passes until both rings are empty, without retrying the system track: what the
  // tracks captured is written before the session ends. A track whose anchor is not
  // written yet takes the best one known first.
  void flushLocked();
  // While the session's tap stops: anchors settled and both rings emptied into the tracks.
  void drainWhileStoppingLocked();
  // Once the recorders have stopped for good and their rings are empty: the silence each
  // ring still owes for audio it had to refuse ends its track.
  void writeOwedSilenceLocked();
  // The session's stop is asked: its subscribers are marked, so the values of its last
  // passes and their end reach them alone.
  void closeSubscribersLocked();

  // Drops recorders the sound system ended, seeks new ones with back-off and publishes
  // the outage while it lasts.
  void followLinksLocked();
  // A pause whose moment a running track's audio has not reached within the longest a
  // tap may hold audio back, its ring empty: the rest before it is given up, written as
  // silence and counted as dropped, and the segment sealed.
  void giveUpLatePausesLocked(bool micEmptied, bool sysEmptied);
  // The retiring tap's audio so far into the track; at its end, the rest and its silence
  // owed, its drops counted and the segment sealed, so a new recorder can join. Both do
  // nothing unless `recorder` is the one retiring.
  void drainRetiringLocked(ProcessTapRecorder& recorder);
  void retireLocked(ProcessTapRecorder& recorder);
  void rearmTapIfDueLocked();
  // What a system recorder started beside the session is for: a track that has not
  // started yet in this session, or one that the sound system ended.
  enum class TapStart { arm, rejoin };
  // Starts a system recorder on a thread of its own: its sound-server calls (seconds, when
  // the server is busy or does not answer) hold neither the engine's lock nor a pass, and
  // one that is not kept ends there too.
  void startTapBesideLocked(TapStart purpose);
  // The recorder started beside session `session`, or why it did not: kept when that
  // session still runs and still needs it (`recorder` is taken then).
  void tapStartedLocked(std::uint64_t session, TapStart purpose, std::unique_ptr<ProcessTapRecorder>& recorder,
                        const std::exception_ptr& failure);
  // A system track that did not start is tried again: every tenth pass while its
  // application has no audio, else after the back-off. `atStart`: the failure at start,
  // logged there.
  void scheduleTapRetryLocked(const std::exception& error, bool atStart);
  // Writes each track's anchor line once its recorder's timed anchor is known, or, after
  // the recorder's audio has waited long enough for it, the bound by the sample count.
  void writeAnchorsIfReadyLocked();
  void noteOverrunsIfNewlySeenLocked();
  // Logs the audio the system track left out since the last pass, with its size: what
  // its tap left out and what its ring refused.
  void noteTapDropsLocked();
  void noteTapDropsLocked(ProcessTapRecorder& recorder);
  // Looks at the streams the session's tap cannot record now. A change is logged; the
  // person is told when there come to be some, and told it is over when there are none
  // any more, except while the outage is told, which stands until it ends (its end tells
  // what is still missing), or once a full disk was told, which stands for the session.
  // Not while the session stops.
  void noteStreamsMissingLocked();
  // Takes the streams the session's tap cannot record now into `streamsMissing` and logs a
  // change; true when they came to be some or came to be none. A track without a tap (lost,
  // or not started yet) keeps what was last seen; a system-wide tap misses none.
  bool lookAtStreamsMissingLocked();
  // What the person is told of the streams missing; none when there are none.
  std::optional<CaptureDegradation> streamsMissingDegradationLocked() const;
  // Logs the audio the microphone's ring refused since the last pass, with its size.
  void noteMicLossLocked();
  void publishLiveLocked(LiveTrack track, const std::int16_t* samples, std::int64_t frames, double sampleRate);
  void publishWriteFailureLocked();
  // What the person is told of a full disk once either track's writes failed long enough;
  // none before.
  std::optional<CaptureDegradation> writeFailureDegradationLocked() const;

  // Appends a journal line of the running session; errors are ignored.
  void appendLineLocked(std::string_view line);
  void appendEventLocked(std::string_view event);
  void sealWritersLocked();

 private:
  // Writes the track's anchor line if it is not written yet and its recorder has audio:
  // the timed anchor when there is one; else, when `now` or the audio has waited long
  // enough, the bound by the sample count.
  void settleAnchorLocked(LiveTrack track, bool now);
  void settleAnchorLocked(LiveTrack track, const HostTimeAnchor& anchor, Placement& placement, bool now);
  void loseTrackLocked(LiveTrack track);
  void reconnectLocked();
  // Writes a new recorder's anchor line and the silence of the gap before its audio.
  void joinAnchorLocked(LiveTrack track, std::uint64_t anchor, Placement& placement);
  std::uint64_t pausedTicksBetween(std::uint64_t from, std::uint64_t to) const;

  struct Placed {
    double level = 0;        // of the samples the track kept
    std::int64_t kept = 0;   // how many
  };
  // Reads one recorder's ring into its track; sets `more` when the read was full. Its
  // audio is published live (`live`) unless the recorder hands out a live view of its own.
  Placed drainLocked(LiveTrack track, CaptureRingContext& context, Placement& placement, double sampleRate,
                     bool& more, bool live = true);
  // Reads a system recorder's live view and publishes it, each sample by its place (paused:
  // left out; muted: zero); sets `more` when the read was full. The level is of what it kept.
  Placed drainLiveLocked(ProcessTapRecorder& recorder, bool& more);
  // Writes the `frames` samples (zeros when `samples` is null) of a recorder that lie from
  // its sample `first` on, each by its place: a paused or given-up one is left out, a muted
  // one is written as zero, and the segment is sealed where the track reaches a pause.
  // Live audio (when `live`) is what reached the segment file.
  Placed placeLocked(LiveTrack track, Placement& placement, std::int64_t first, std::int16_t* samples,
                     std::int64_t frames, double sampleRate, bool live);
  Placed placeSilenceLocked(LiveTrack track, Placement& placement, std::int64_t first, std::int64_t frames,
                            double sampleRate);
  void sealLocked(LiveTrack track);
  // Empties the rings of the tracks whose anchor is written into their writers, with no
  // other work of a pass: while a recorder stops.
  void drainRingsLocked();
  void writeOwedSilenceLocked(LiveTrack track, CaptureRingContext& context, Placement& placement, double rate);
  // Appends `frames` of silence to the track's writer, through its write gate.
  void appendSilenceLocked(LiveTrack track, std::int64_t frames);
  void logDroppedLocked(LiveTrack track, std::int64_t frames, double sampleRate);
};

}  // namespace vorn
