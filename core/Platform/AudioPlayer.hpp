#pragma once
// Playing one audio file to the default output: play at a speed with the pitch kept,
// pause, seek exactly, read the current time, set the volume. The playback store drives
// one player per opened meeting from the main thread.
//
// Code makes players through AudioPlayerFactory::current(), which tests replace with a
// FakeAudioPlayerFactory (see ScopedAudioPlayerFactory).
//
// Thread: a player's operations are called from one thread at a time (the main thread);
// seek completions run on the player's own thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "Platform/ServiceOverride.hpp"

namespace vorn {

// What the player is doing: playing, paused (by request, or at the end of the file), or
// asked to play and waiting for the output (filling its buffer, no output available).
enum class AudioPlayerState { playing, paused, waiting };

class AudioPlayer {
 public:
  // Called once per seek: with true when the seek reached its position, on the player's
  // thread; with false when a later seek overtook it (on the thread of that seek) or the
  // player was closed first.
  using SeekCompletion = std::function<void(bool finished)>;

  // The speeds the time stretch supports.
  static constexpr double kMinimumRate = 0.5;
  static constexpr double kMaximumRate = 4.0;

  virtual ~AudioPlayer() = default;

  // Starts playing at once from the current time at `rate` (clamped to the range above),
  // pitch preserved. At the end of the file the player pauses by itself.
  virtual void play(float rate) = 0;
  virtual void pause() = 0;
  // Moves to `ms` exactly (zero tolerance), then calls `completion`.
  virtual void seek(std::int64_t ms, SeekCompletion completion) = 0;
  // The time of the audio being heard now, in seconds; NaN when unknown.
  virtual double currentTime() const = 0;
  virtual AudioPlayerState state() const = 0;
  // 0 to 1, applied at once.
  virtual void setVolume(float volume) = 0;
  // Stops and lets go of the file and the output; every other call does nothing after.
  virtual void close() = 0;
};

class AudioPlayerFactory {
 public:
  virtual ~AudioPlayerFactory() = default;

  // A paused player at time 0 on `file`; null when the file does not open as audio.
  virtual std::unique_ptr<AudioPlayer> open(const std::filesystem::path& file) const = 0;

  static const AudioPlayerFactory& current() { return currentService(system()); }
  // The system's player (PulseAudio on Linux).
  static const AudioPlayerFactory& system();
};

using ScopedAudioPlayerFactory = ScopedService<AudioPlayerFactory>;

}  // namespace vorn
