#pragma once
// Recording an audio input (a microphone) through the platform's sound system. An engine
// records one source: it tells the format buffers come in, takes one tap that it calls
// for every buffer on the sound system's real-time thread, and starts and stops. Code
// makes engines through AudioInput::current(), which tests replace with a FakeAudioInput
// (see ScopedAudioInput).
//
// On Linux an engine is a recording stream on the shared PulseAudio connection: 32-bit
// float samples at the source's own rate and channels, interleaved, in buffers of about
// the tap's size; voice processing asks the server for its echo-cancelling filter.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn {

struct AudioInputFormat {
  double sampleRate = 0;  // 0 when the input has no usable format
  int channelCount = 0;
  bool interleaved = true;
  friend bool operator==(const AudioInputFormat&, const AudioInputFormat&) = default;
};

// One buffer as the tap receives it. Valid only during the tap's call.
struct AudioInputBuffer {
  // Host-clock ticks (HostClock) at which the buffer's first frame was captured; none when
  // the sound system cannot yet say (on Linux, until the stream's timing has steadied).
  std::optional<std::uint64_t> hostTime;
  // The latest host time at which the first frame can have been captured, by the sample
  // count so far: present from the first buffer on where the sound system can say, also
  // while `hostTime` is not. None where it cannot (the tap's own call time then bounds it).
  std::optional<std::uint64_t> latestHostTime;
  // Null when the buffer carries no float samples. Non-interleaved: one pointer per
  // channel; interleaved: channels[0] holds every channel, frame after frame.
  const float* const* channels = nullptr;
  int channelCount = 0;
  bool interleaved = true;
  std::int64_t frames = 0;
};

class AudioInputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class AudioInputAuthorization { notDetermined, granted, denied };

// An engine is driven from one thread at a time; its tap runs on the sound system's thread.
class AudioInputEngine {
 public:
  using Tap = std::function<void(const AudioInputBuffer&)>;

  virtual ~AudioInputEngine() = default;

  // Asks for voice processing (echo cancellation) from the next start on; false when it
  // cannot be set.
  virtual bool setVoiceProcessingEnabled(bool enabled) = 0;
  virtual bool isVoiceProcessingEnabled() const = 0;
  // The format the tap's buffers will have; a rate of 0 or no channels when the input is
  // missing or cannot be reached.
  virtual AudioInputFormat inputFormat() = 0;
  // Delivers buffers at `sampleRate` from the next start on, whatever the input's own (the
  // sound system converts); inputFormat() reports it from then on.
  virtual void useSampleRate(double sampleRate) = 0;
  // Sets the tap and the number of frames it should receive per buffer.
  virtual void installTap(std::uint32_t bufferFrames, Tap tap) = 0;
  // Removes the tap; no call of it begins after this returns.
  virtual void removeTap() = 0;
  // Starts delivering buffers to the tap; throws AudioInputError when the input cannot
  // be started.
  virtual void start() = 0;
  // Stops delivering; never fails. No call of the tap begins after this returns.
  virtual void stop() = 0;
  // Whether the started input has ended for good, delivering nothing more: its sound
  // server went away, its device vanished, or (an engine on the default input) the
  // default input is now another device. False before a start and after stop(). May ask
  // the sound system (briefly); never on the tap's thread.
  virtual bool hasEnded() = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;

  // An engine on `source` (by the sound system's name), or on the default input.
  virtual std::unique_ptr<AudioInputEngine> makeEngine(const std::optional<std::string>& source = std::nullopt) const = 0;
  // Whether the process may record. Linux has no per-application microphone permission:
  // granted when the sound server accepts us, denied when it refuses or cannot be reached.
  virtual AudioInputAuthorization authorization() const = 0;
  // Asks for access where the user must be asked; returns whether recording is allowed.
  virtual bool requestAccess() const = 0;

  // The instance in force: the system's input unless a test has put a fake in place.
  static const AudioInput& current();
  // The system's input (PulseAudio on Linux).
  static const AudioInput& system();

 private:
  friend class ScopedAudioInput;
  static void setCurrent(const AudioInput* input);
};

// Puts an AudioInput in force for its lifetime, restoring the previous one after. Tests
// only; make it before the threads that record start and end it after they end.
class ScopedAudioInput {
 public:
  explicit ScopedAudioInput(const AudioInput& input);
  ~ScopedAudioInput();
  ScopedAudioInput(const ScopedAudioInput&) = delete;
  ScopedAudioInput& operator=(const ScopedAudioInput&) = delete;

 private:
  const AudioInput* previous_;
};

}  // namespace vorn
