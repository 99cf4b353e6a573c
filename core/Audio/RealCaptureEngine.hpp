#pragma once
// The system's capture engine: records one session at a time as two mono 16-bit tracks,
// the microphone ("mic") and, when the source asks for it, what one application or the
// whole computer plays ("sys"), into 30-second segment files and the journal of a fresh
// session folder (sessionsRoot/<UUID>/audio).
//
// Each track's recorder writes into its own lock-free ring on the sound system's thread;
// a drain task wakes every 200 ms on the continuous clock and moves what the rings hold
// into the tracks' segment writers, publishing levels and live audio on the way. The
// engine's state sits behind one mutex, held only briefly: start() holds it neither while
// asking for the microphone nor while the microphone starts (seconds at worst), and no
// tap's wait for what the sound server still holds (up to 21.8 s) runs under it. A
// second start() while a session runs, or while another start is under way, returns at
// once; a start() while a stop is under way waits for its end; callers do not stop() while
// their own start() is under way.
//
// The microphone and the system track start together, neither waiting for the other. A
// system track that cannot start does not fail the start: the session runs with the
// microphone alone and startDegradation() says why. It is tried again while the session
// runs, beside the passes: every tenth pass (about every 2 s) while the chosen application
// is not producing audio yet, otherwise 0.5 s, 1 s and then every 2 s after each failed
// try (a busy sound server, no client slot free); a track that starts later is announced
// by an absent value on degradations().
//
// The streams can be read from any thread without waiting; each read is a new
// subscription that receives the values published after it, until stop() finishes it.
// Destroying the engine ends its drain task and releases its recorders, writers and
// streams (which finish); call stop() first to seal the segments.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "Engines/CaptureEngine.hpp"

namespace vorn {

// Consecutive failing writes of one track: the tenth in a row publishes the disk-failure
// message, once per session.
struct CaptureWriteFailureGate {
  int consecutiveFailures = 0;
  bool surfaced = false;
  int threshold = 10;

  // A pass whose append threw; true when this failure is the one to publish.
  bool recordFailure() {
    ++consecutiveFailures;
    if (consecutiveFailures < threshold || surfaced) return false;
    surfaced = true;
    return true;
  }
  void recordSuccess() { consecutiveFailures = 0; }

  friend bool operator==(const CaptureWriteFailureGate&, const CaptureWriteFailureGate&) = default;
};

class RealCaptureEngine final : public CaptureEngine {
 public:
  // Facts of the current or last successfully started session.
  struct SessionInfo {
    std::filesystem::path directory;  // the audio folder
    bool micTrackActive = false;
    bool systemTrackActive = false;
    std::optional<CaptureDegradation> systemTrackFailure;
    friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
  };

  static constexpr std::chrono::milliseconds kDrainInterval{200};
  // The most a pass takes from one track's ring: 65,536 samples.
  static constexpr std::size_t kDrainBytes = 131072;
  // Every tenth pass retries a system track whose application had no audio yet.
  static constexpr int kTapRetryPasses = 10;

  // `echoCancellation`, when given, is the choice of every session; otherwise each start
  // decides. Starts nothing.
  explicit RealCaptureEngine(std::optional<bool> echoCancellation = std::nullopt);
  ~RealCaptureEngine() override;
  RealCaptureEngine(const RealCaptureEngine&) = delete;
  RealCaptureEngine& operator=(const RealCaptureEngine&) = delete;

  // Throws CaptureError::microphonePermissionDenied when the microphone may not be used,
  // the microphone recorder's error when it does not start (CaptureError::microphoneSilent
  // among them), or the file system's error when the session folder cannot be made;
  // nothing runs then.
  void start(const CaptureSourceKind& source) override;
  // The moment of the call on the host clock: audio played from a pause to the next
  // resume is neither written nor published, in both tracks, whenever it reaches the
  // engine; what played before the pause is still written as it comes, and each track's
  // segment is sealed where its audio reaches the pause. Both return at once. Each writes
  // its journal event during a session, also when repeated; not once a stop was asked.
  void pause() override;
  void resume() override;
  // Stops the microphone at once, seals everything and returns the session's audio folder
  // (also when nothing was recorded); none when no session ran. Finishes the streams read
  // before the call; one read while the stop runs belongs to the next session. Never
  // throws: a fault on the way is logged, what the tracks captured is still written and
  // sealed, and the engine takes the next start all the same. Returns once the system
  // track's taps (the session's, and a lost one still stopping) have handed over the last
  // audio the sound server held (SystemAudioTap::stop()), written as it comes; a track
  // whose ring refused audio ends with the silence that keeps its length.
  std::optional<std::filesystem::path> stop() override;
  std::optional<CaptureDegradation> startDegradation() override;
  // The running session's audio folder.
  std::optional<std::filesystem::path> audioFolder() override;
  // Replaces a track's samples by silence from the moment of the call on the host clock,
  // whenever they reach the engine, or stops doing so. Only during a session; returns at
  // once.
  void setMuted(LiveTrack track, bool muted) override;

  AsyncStream<CaptureLevels> levels() override;
  AsyncStream<LiveAudioChunk> liveAudio() override;
  AsyncStream<std::optional<CaptureDegradation>> degradations() override;

  std::optional<SessionInfo> sessionInfo() const;

  // One drain pass, as the drain task makes every 200 ms.
  void drainOnce();

  // The level of `count` samples from 0 to 1: −50 dBFS RMS and below read 0, 0 dBFS reads
  // 1, linear in decibels between.
  static double rmsLevel(const std::int16_t* samples, std::int64_t count);

  struct State;

 private:
  void startDrainLoop();

  std::shared_ptr<State> state_;
};

}  // namespace vorn
