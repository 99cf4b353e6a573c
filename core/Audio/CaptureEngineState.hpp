#pragma once
// The state of a RealCaptureEngine and the drain pass over it. Internal to the engine's
// two source files. Every member function ending in "Locked" is called with `mutex` held;
// the subscriber lists have locks of their own (CaptureSubscribers).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// One track's tie to the sound system across the session: a recorder the sound system
// ended is dropped (the track is lost) and a new one sought. Every recorder's audio waits
// in its ring until its anchor line is written, so no audio reaches a file without its
// place on the clock, and a new recorder's gap can be written as silence first.
struct TrackLink {
  bool lost = false;
  int anchorWaits = 0;       // passes the recorder's audio has waited for its timed anchor
  std::uint64_t origin = 0;  // the track's first anchor: where its sample 0 lies
};

struct RealCaptureEngine::State {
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
  bool micAnchorWritten = false;
  bool sysAnchorWritten = false;
  std::optional<ProcessTapRecorder::Mode> pendingTapMode;
  int drainsSinceTapRetry = 0;
  const std::optional<bool> echoCancellationOverride;
  CaptureWriteFailureGate micWriteGate;
  CaptureWriteFailureGate sysWriteGate;
  std::optional<LogInterval> captureInterval;
  bool overrunWarned = false;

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

  // A start between its first check and its end, so a second start returns at once.
  bool starting = false;
  // Counts sessions, so a drain task that wakes after its session ended makes no pass.
  std::uint64_t session = 0;
  std::vector<std::int16_t> drainBuffer;

  CaptureSubscribers<CaptureLevels> levelSubscribers;
  CaptureSubscribers<LiveAudioChunk> liveSubscribers;
  CaptureSubscribers<std::optional<CaptureDegradation>> degradationSubscribers;

  // One pass; `retry` runs the system-track retry step. True when a ring gave a full
  // pass's worth and may hold more.
  bool passLocked(bool retry);
  // Passes until both rings are empty, without retrying the system track: what the
  // tracks captured so far is written (or dropped, while paused) before a change of
  // pause, mute or the session. A track whose anchor is not written yet takes the best
  // one known first, so its audio falls on the right side of the change.
  void flushLocked();
  // Stops the recorders at the session's end, the microphone first. While the tap waits
  // for the last audio the server holds, what both rings fill meanwhile is written.
  void stopRecordersLocked();
  // Once the recorders have stopped for good and their rings are empty: the silence each
  // ring still owes for audio it had to refuse ends its track.
  void writeOwedSilenceLocked();

  // Drops recorders the sound system ended, seeks new ones with back-off and publishes
  // the outage while it lasts.
  void followLinksLocked();
  void rearmTapIfDueLocked();
  // Writes each track's anchor line once its recorder's timed anchor is known, or, after
  // the recorder's audio has waited long enough for it, the bound by the sample count.
  void writeAnchorsIfReadyLocked();
  void noteOverrunsIfNewlySeenLocked();
  // Logs the audio the system track left out since the last pass, with its size: what
  // its tap left out and what its ring refused.
  void noteTapDropsLocked();
  // Logs the audio the microphone's ring refused since the last pass, with its size.
  void noteMicLossLocked();
  void publishLiveLocked(LiveTrack track, const std::int16_t* samples, std::int64_t frames, double sampleRate);
  void publishWriteFailureLocked();

  // Appends a journal line of the running session; errors are ignored.
  void appendLineLocked(std::string_view line);
  void appendEventLocked(std::string_view event);
  void sealWritersLocked();

 private:
  // Writes the track's anchor line if it is not written yet and its recorder has audio:
  // the timed anchor when there is one; else, when `now` or the audio has waited long
  // enough, the bound by the sample count.
  void settleAnchorLocked(LiveTrack track, bool now);
  void loseTrackLocked(LiveTrack track);
  void reconnectLocked();
  // Writes a new recorder's anchor line and the silence of the gap before its audio.
  void joinAnchorLocked(LiveTrack track, std::uint64_t anchor);
  std::uint64_t pausedTicksBetween(std::uint64_t from, std::uint64_t to) const;

  // Reads one track's ring; returns its level, sets `more` when the read was full.
  double drainTrackLocked(CaptureRingContext& context, LiveTrack track, SegmentedTrackWriter* writer,
                          CaptureWriteFailureGate& gate, double sampleRate, bool& more);
  // Empties the rings of the tracks whose anchor is written into their writers, with no
  // other work of a pass: while a recorder stops.
  void drainRingsLocked();
  void writeOwedSilenceLocked(LiveTrack track);
  // Appends `frames` of silence to the track's writer, through its write gate.
  void appendSilenceLocked(LiveTrack track, std::int64_t frames);
};

}  // namespace vorn
