#pragma once
// The contract of an audio capture engine, which records one meeting at a time.
//
// Like every engine contract, each operation is asynchronous in the sense of
// docs/ARCHITECTURE.md "Threads and tasks": the caller runs it from a task and blocks
// until it completes; a cancelled task ends it with CancellationError. Stream properties
// are read without blocking and return a new stream on each read.
//
// Life of a recording: start(), any number of pause()/resume() pairs and setMuted()
// calls, then stop(). Right after a successful start the recording store may mute the
// microphone, asks startDegradation(), and reads levels(), liveAudio() and degradations()
// while the recording runs. A conformer may guard its state with a lock or a task of its
// own; the store calls it from any thread.

#include <filesystem>
#include <optional>

#include "Engines/CaptureValues.hpp"
#include "Infra/Concurrency/AsyncStream.hpp"

namespace vorn {

class CaptureEngine {
 public:
  virtual ~CaptureEngine() = default;

  // Begins capturing `source` into a new recording. Throws when capture cannot begin.
  virtual void start(const CaptureSourceKind& source) = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Ends the recording; the folder that holds its audio, or none when no audio was saved.
  // May throw.
  virtual std::optional<std::filesystem::path> stop() = 0;

  // The folder the running recording's audio goes to, from the moment it exists (a
  // recorder that crashes leaves its audio there); none while no recording runs, or when
  // the engine does not say. Asked right after a successful start. Default: none.
  virtual std::optional<std::filesystem::path> audioFolder() { return std::nullopt; }

  // The problem the capture started with (e.g. a system-audio track that failed), asked
  // right after a successful start. Default: none.
  virtual std::optional<CaptureDegradation> startDegradation() { return std::nullopt; }
  // Mutes or unmutes one track of the running recording. Default: does nothing.
  virtual void setMuted(LiveTrack track, bool muted) {
    (void)track;
    (void)muted;
  }

  // The current input levels while recording.
  virtual AsyncStream<CaptureLevels> levels() = 0;
  // The captured audio of both tracks, for live captions.
  virtual AsyncStream<LiveAudioChunk> liveAudio() = 0;
  // A degradation when a problem arises, none when the current problem has cleared.
  // Default: a stream that finishes at once.
  virtual AsyncStream<std::optional<CaptureDegradation>> degradations() {
    return AsyncStream<std::optional<CaptureDegradation>>::finished();
  }
};

}  // namespace vorn
