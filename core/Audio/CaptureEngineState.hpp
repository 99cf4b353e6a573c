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

namespace vorn {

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
  // pause, mute or the session.
  void flushLocked();

  void rearmTapIfDueLocked();
  void writeAnchorsIfReadyLocked();
  void noteOverrunsIfNewlySeenLocked();
  void publishLiveLocked(LiveTrack track, const std::int16_t* samples, std::int64_t frames, double sampleRate);
  void publishWriteFailureLocked();

  // Appends a journal line of the running session; errors are ignored.
  void appendLineLocked(std::string_view line);
  void appendEventLocked(std::string_view event);
  void sealWritersLocked();

 private:
  // Reads one track's ring; returns its level, sets `more` when the read was full.
  double drainTrackLocked(vorn_ring* ring, LiveTrack track, SegmentedTrackWriter* writer, CaptureWriteFailureGate& gate,
                          double sampleRate, bool& more);
};

}  // namespace vorn
