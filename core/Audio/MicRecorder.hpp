#pragma once
// Records the microphone (the default audio input) into one track's capture ring as mono
// 16-bit samples. The capture engine takes a running recorder from startLive(), reads its
// sampleRate to size the track's segments, drains its ring and journals its anchor.
//
// The tap runs on the sound system's real-time thread and is the ring's only producer: it
// converts and copies, nothing else. start(), stop() and startLive() are called from one
// thread (the capture engine's), never at once for one recorder. A recorder is started
// once; every attempt of startLive() makes a fresh one (new engine, ring and anchor).

#include <atomic>
#include <memory>
#include <optional>

#include "Audio/CaptureRingContext.hpp"
#include "Audio/HostTimeAnchor.hpp"
#include "Platform/AudioInput.hpp"

namespace vorn {

class MicRecorder {
 public:
  // Frames per tap buffer asked of the sound system.
  static constexpr std::uint32_t kTapFrames = 4096;

  // A recorder on AudioInput::current()'s default input, its sample rate 48,000 until
  // start() reads the input's. Throws std::bad_alloc when the ring cannot be had.
  MicRecorder();
  ~MicRecorder();
  MicRecorder(const MicRecorder&) = delete;
  MicRecorder& operator=(const MicRecorder&) = delete;

  // Configures the input (voice processing when `echoCancellation`), installs the tap and
  // starts. Throws CaptureError::microphoneSilent for an input without a usable format
  // (nothing started then), AudioInputError when the input does not start (the tap stays
  // installed: stop() the recorder).
  // With `sampleRate`, the input delivers at that rate whatever its own (the sound system
  // converts): a track that goes on after its input ended keeps one rate.
  void start(bool echoCancellation, std::optional<double> sampleRate = std::nullopt);
  // Removes the tap, switches voice processing off, stops the input. Never fails; also
  // after a failed start. The ring keeps what it holds.
  void stop();

  // A started recorder that has delivered timed audio: two attempts at most, each waiting
  // about 1.5 s for the first timed buffer, 0.25 s apart. Throws the second start's error,
  // or CaptureError::microphoneSilent when both attempts stayed silent. Waits on the
  // continuous clock; cancellation does not cut it short.
  static std::unique_ptr<MicRecorder> startLive(bool echoCancellation);
  // A started recorder at `sampleRate`, without waiting for audio: the capture engine's
  // new recorder after the last one's input ended. Throws what start() throws.
  static std::unique_ptr<MicRecorder> restart(bool echoCancellation, double sampleRate);
  // Whether the microphone may be used, asking where the user must be asked.
  static bool requestPermission();

  // Whether the input has ended for good (AudioInputEngine::hasEnded()): the recorder
  // delivers nothing more. Not on the tap's thread.
  bool hasEnded() { return engine_->hasEnded(); }
  // Whether any audio has arrived.
  bool hasDelivered() const { return delivered_.load(std::memory_order_relaxed); }

  double sampleRate() const { return sampleRate_; }
  CaptureRingContext& context() { return context_; }
  const HostTimeAnchor& anchor() const { return anchor_; }

 private:
  std::unique_ptr<AudioInputEngine> engine_;
  CaptureRingContext context_;
  double sampleRate_ = 48000;
  HostTimeAnchor anchor_;
  std::int64_t framesReceived_ = 0;  // the tap's own
  std::atomic<bool> delivered_{false};
};

}  // namespace vorn
