#pragma once
// What the computer plays, as the platform's sound system shows it: the audio processes
// (one object per process that plays or opened audio), the default output device, and
// taps that record what some processes, or all of them, play. Capture's system-audio
// track and the list of applications playing audio stand on it.
//
// On Linux the sound system is the PulseAudio server (or PipeWire's PulseAudio service)
// on the shared connection:
//   - an audio process is a playback stream (sink input): its object id is the stream's
//     index, its pid the stream's "application.process.id" (else its client's; -1 when
//     neither says), its bundle id the client identifier (Linux/ClientIdentity.hpp; empty
//     when none), and it plays while it is not corked;
//   - a tap on some processes records each chosen stream through a monitor of that stream
//     alone, and any matching stream that starts later (the chosen streams' monitors open
//     newest first: startTap() waits for the newest alone, the rest open beside the
//     start); their sum is delivered at the default output's rate and channels (the front
//     two of a surround output), as silence while none of them plays, timed by the default
//     output's monitor so the track keeps time with the other recordings, each stream's
//     audio placed by its own sample count however the server hands it over
//     (Linux/Pulse/PulseTapMixer.hpp), and handed out meanwhile as it comes, without what
//     the server holds back, as the tap's live view; a stream that ends leaves the sum
//     without ending the tap, once what it played has come, and its monitor records nothing
//     else meanwhile;
//     when the default output changes, the tap goes on, timed by the new default's
//     monitor, and follows the streams that move to another output;
//   - a system-wide tap records the default output's monitor, which holds everything the
//     computer plays, this program's own sound included: a monitor cannot leave a process
//     out, so `excluding` is not honoured.
//
// Code reaches it through SystemAudio::current(), which tests replace with a
// FakeSystemAudio (ScopedSystemAudio). Safe to call from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AudioInput.hpp"
#include "Platform/ServiceOverride.hpp"

namespace vorn {

// One audio process object of the sound system.
struct SystemAudioProcess {
  std::uint32_t objectID = 0;
  std::int32_t pid = -1;  // -1 when it cannot be read
  std::string bundleID;   // empty when it cannot be read
  bool isRunningOutput = false;  // playing audio now
  friend bool operator==(const SystemAudioProcess&, const SystemAudioProcess&) = default;
};

// A failure of the sound system, with the platform's own error code (PA_ERR_* on Linux).
class SystemAudioError : public std::runtime_error {
 public:
  enum class Kind {
    listing,       // the process list could not be read
    accessDenied,  // the sound system refused to let this program record what it plays
    badFormat,     // the output's format cannot be used (no rate or no channels)
    streamFailed,  // a tap's stream could not be made or started
  };
  SystemAudioError(Kind kind, int code, const std::string& what) : std::runtime_error(what), kind_(kind), code_(code) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }

 private:
  Kind kind_;
  int code_;
};

struct SystemAudioFormat {
  double sampleRate = 0;
  int channelCount = 0;
  friend bool operator==(const SystemAudioFormat&, const SystemAudioFormat&) = default;
};

// Which audio a tap records.
struct SystemAudioTapRequest {
  // The processes to record (object ids); ignored for a system-wide tap.
  std::vector<std::uint32_t> processes;
  // Whether a process that appears after the tap started joins it; empty: none joins.
  // Called on a thread of the sound system's backend.
  std::function<bool(const SystemAudioProcess&)> joins;
  // Records everything the computer plays except `excluding`, as far as the platform can.
  bool systemWide = false;
  std::vector<std::uint32_t> excluding;
  // The rate to deliver at; none: the output's own.
  std::optional<double> sampleRate;
  // Where an application's tap hands its live view, on a thread of the sound system's
  // backend: buffers as the tap's callback gets them (the tap's format, each with the host
  // time of its first frame, frames on the same timeline), but handed out as the audio
  // comes. The callback's audio waits for what a busy server holds back, seconds at times,
  // so that nothing is lost; a level meter or live captions cannot wait, so here a stream
  // not heard in time is silence and what it hands over later is the callback's alone. A
  // tap that hands out no live view (hasLiveView()) never calls it. Must not block.
  std::function<void(const AudioInputBuffer& buffer)> live;
};

// A running tap. Its buffers reach the callback given to startTap() on the sound system's
// real-time thread, each at the tap's format, float samples; the callback must not block.
// stop(), or destroying the tap, stops it: no call of the callback (nor of the live view's)
// begins after either has returned.
class SystemAudioTap {
 public:
  virtual ~SystemAudioTap() = default;
  virtual SystemAudioFormat format() const = 0;
  // The most audio the tap may deliver at once: a stream the server held back for as long
  // as the tap waits for it (30 s) comes in one go, with up to a second of margin. Its
  // owner keeps room for that much.
  static constexpr double kLongestCatchUpSeconds = 32;
  // Called by stop() on the stopping thread while it waits, every few tens of
  // milliseconds: the owner empties what the callback has filled meanwhile.
  using WhileStopping = std::function<void()>;
  // Stops the tap for good, delivering the last of its audio first, on the calling thread:
  // what the tap holds back to place it, and what the sound system still holds of what
  // played before the call (a busy server holds an application's audio back for seconds).
  // It waits for the latter only as long as the server keeps it; what does not come is
  // counted in droppedFrames(), which is final afterwards. Safe twice; not on the
  // callback's thread.
  virtual void stop(const WhileStopping& whileStopping) { (void)whileStopping; }
  void stop() { stop(nullptr); }
  // Whether the tap has ended for good, delivering nothing more: the sound server went
  // away, or (a system-wide tap) the output it records is gone or no longer the default.
  // May ask the sound system (briefly); never on the callback's thread.
  virtual bool hasEnded() { return false; }
  // The frames of audio the tap has had to leave out so far (a stream far ahead of the
  // tap's clock, or later than the tap waits). Any thread.
  virtual std::int64_t droppedFrames() const { return 0; }
  // The streams the tap has had to leave out for a time, so far: no memory for one, or the
  // sound system did not let it record one in time (each is tried again shortly). Any thread.
  virtual int streamsLeftOut() const { return 0; }
  // Whether the tap hands a live view to the request's `live`. One that does not delivers
  // its callback's audio as it comes (a system-wide tap records one monitor, waiting for
  // nothing): that is its live view.
  virtual bool hasLiveView() const { return false; }
  // The streams the tap would record and records no part of now: their recording failed
  // (the sound system refused it or did not answer, or there was no memory for it; each
  // is tried again). Empty while every such stream is recorded. Any thread.
  virtual std::vector<SystemAudioProcess> streamsMissing() const { return {}; }
};

// The default output device, as far as privacy goes.
struct SystemAudioOutput {
  // The device's active output: headphones or a headset reach the user's ears alone, a
  // speaker the room; other when the device does not say.
  enum class Port { headphones, headset, speaker, other };
  Port port = Port::other;
  std::string bus;  // how the device is attached ("bluetooth", "usb", "pci", ...); may be empty
  friend bool operator==(const SystemAudioOutput&, const SystemAudioOutput&) = default;
};

class SystemAudio {
 public:
  using Callback = std::function<void(const AudioInputBuffer& buffer)>;

  virtual ~SystemAudio() = default;

  // The audio processes in the sound system's order. Throws SystemAudioError (listing)
  // when the list cannot be read.
  virtual std::vector<SystemAudioProcess> audioProcesses() const = 0;

  // Makes and starts a tap. Throws SystemAudioError: accessDenied when the sound system
  // refuses, badFormat for an output without a usable format, streamFailed otherwise;
  // nothing is left running then.
  virtual std::unique_ptr<SystemAudioTap> startTap(const SystemAudioTapRequest& request, Callback onBuffer) const = 0;

  // The default output device; none when there is none (or no sound system answers).
  virtual std::optional<SystemAudioOutput> defaultOutput() const = 0;

  // Tries whether this program may record what the computer plays, making nothing that
  // lasts: 0 when it may, 1 when the sound system refuses, 2 when it cannot tell (no sound
  // system answers).
  virtual int probeCapture() const = 0;

  static const SystemAudio& current() { return currentService<SystemAudio>(system()); }
  static const SystemAudio& system();
};

using ScopedSystemAudio = ScopedService<SystemAudio>;

}  // namespace vorn
