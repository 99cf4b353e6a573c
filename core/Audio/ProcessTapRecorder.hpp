#pragma once
// Records the system-audio track: what one application plays (its audio processes, found
// by bundle identifier) or everything the computer plays, written as mono 16-bit samples
// into the track's capture ring with the same conversion and clock anchor as the
// microphone. The capture engine makes a new recorder for each start or retry, stops it
// at the end and drains its ring afterwards.
//
// The platform's tap (SystemAudio) calls the recorder on the sound system's real-time
// thread, the ring's only producer: it converts and copies, nothing else. start() and
// stop() are called from one thread (the capture engine's).
//
// On Linux an application's tap records that application's playback streams, including
// those it opens after the start, and a system-wide tap records everything the default
// output plays, this program's own sound included (SystemAudio.hpp).

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "Audio/CaptureRingContext.hpp"
#include "Audio/HostTimeAnchor.hpp"
#include "Platform/SystemAudio.hpp"

namespace vorn {

class ProcessTapRecorder {
 public:
  // Which processes the track records.
  struct Mode {
    // The processes of one application: every audio process whose bundle identifier
    // contains `bundlePrefix`, ignoring case.
    struct processGroup {
      std::string bundlePrefix;
      friend bool operator==(const processGroup&, const processGroup&) = default;
    };
    // Every process except this program.
    struct systemWideExcludingSelf {
      friend bool operator==(const systemWideExcludingSelf&, const systemWideExcludingSelf&) = default;
    };

    std::variant<processGroup, systemWideExcludingSelf> value;

    template <class C>
      requires std::is_constructible_v<decltype(value), C&&> && (!std::is_same_v<std::remove_cvref_t<C>, Mode>)
    Mode(C&& c) : value(std::forward<C>(c)) {}  // NOLINT: a case converts to its mode
    template <class C>
    const C* as() const { return std::get_if<C>(&value); }
    friend bool operator==(const Mode&, const Mode&) = default;
  };

  using AudioProcess = SystemAudioProcess;

  // Why a tap could not start. No user-facing text of its own: the capture engine turns
  // it into its degradation message.
  class TapError : public std::runtime_error {
   public:
    // No audio process matches the group; carries the bundle prefix asked for.
    struct noMatchingProcess {
      std::string name;
      friend bool operator==(const noMatchingProcess&, const noMatchingProcess&) = default;
    };
    // A platform call failed: the operation's name and the platform's code.
    struct osStatus {
      std::string step;
      std::int32_t code = 0;
      friend bool operator==(const osStatus&, const osStatus&) = default;
    };
    // The tap's stream format cannot be read or used.
    struct badFormat {
      friend bool operator==(const badFormat&, const badFormat&) = default;
    };
    using Case = std::variant<noMatchingProcess, osStatus, badFormat>;

    explicit TapError(Case value);
    const Case& value() const { return value_; }
    template <class C>
    const C* as() const { return std::get_if<C>(&value_); }
    friend bool operator==(const TapError& a, const TapError& b) { return a.value_ == b.value_; }

   private:
    Case value_;
  };

  // The step names carried by TapError::osStatus.
  static constexpr std::string_view kListStep = "ProcessObjectList";
  static constexpr std::string_view kCreateTapStep = "CreateProcessTap(需要系统音频录制权限)";
  static constexpr std::string_view kStartStep = "AudioDeviceStart";

  // A 2-MiB ring, sample rate 48,000 until start() reads the tap's and grows the ring to
  // it (ringBytes()). Throws std::bad_alloc when the ring cannot be had.
  ProcessTapRecorder();
  // Ends a running tap at once, without waiting for what the sound system still holds
  // (stop() does): a recorder whose start failed owes nothing.
  ~ProcessTapRecorder();
  ProcessTapRecorder(const ProcessTapRecorder&) = delete;
  ProcessTapRecorder& operator=(const ProcessTapRecorder&) = delete;

  // Chooses the processes, makes the tap and starts it. Throws TapError: noMatchingProcess
  // before anything is made; osStatus for a listing failure ("ProcessObjectList"), a
  // refusal ("CreateProcessTap(需要系统音频录制权限)", the failure of a missing
  // permission) or any other failure to start ("AudioDeviceStart"); badFormat for a tap
  // without rate or channels; std::bad_alloc when the ring cannot grow to the tap's rate
  // (ringBytes()). A failed start leaves the recorder idle.
  // With `sampleRate`, the tap delivers at that rate whatever the output's own.
  void start(const Mode& mode, std::optional<double> sampleRate = std::nullopt);
  // Stops and releases the tap, after the last of its audio (SystemAudioTap::stop()):
  // `whileStopping` runs on the calling thread while the tap waits for it, to empty the
  // ring meanwhile. Safe at any time, also twice or never started. The ring keeps what it
  // holds. Throws what the tap's stop throws (or `whileStopping`); the tap is released all
  // the same, and delivers nothing more.
  void stop(const SystemAudioTap::WhileStopping& whileStopping = nullptr);

  // The audio processes in the platform's order; per-process facts that cannot be read
  // are -1 and empty. Throws TapError::osStatus("ProcessObjectList") when the list
  // cannot be read.
  static std::vector<AudioProcess> listAudioProcesses();
  // Whether `process` belongs to the group of `bundlePrefix`: its bundle identifier
  // contains the prefix, compared without regard to case.
  static bool matches(const AudioProcess& process, std::string_view bundlePrefix);

  bool isRunning() const { return tap_ != nullptr; }
  // Whether the running tap has ended for good (SystemAudioTap::hasEnded()): it delivers
  // nothing more. Not on the tap's thread.
  bool hasEnded() { return tap_ && tap_->hasEnded(); }
  // The frames left out since the last call, by the tap (SystemAudioTap::droppedFrames())
  // or because the ring was full (they are owed to the track as silence), including those
  // of a tap stopped since. The ring's consumer, not on the tap's thread.
  std::int64_t takeDroppedFrames();
  // The streams the tap left out for a time since the last call
  // (SystemAudioTap::streamsLeftOut()), including those of a tap stopped since. The same
  // caller as takeDroppedFrames().
  int takeStreamsLeftOut();
  // The streams the running tap cannot record now (SystemAudioTap::streamsMissing());
  // empty when no tap runs. Not on the tap's thread.
  std::vector<AudioProcess> streamsMissing() const {
    return tap_ ? tap_->streamsMissing() : std::vector<AudioProcess>{};
  }
  // The ring a tap at `sampleRate` needs: the longest catch-up the tap can deliver at once
  // (SystemAudioTap::kLongestCatchUpSeconds) and two seconds of drain, as a power of two,
  // never less than the microphone's; 0 when no ring can be that large.
  static std::size_t ringBytes(double sampleRate);
  double sampleRate() const { return sampleRate_.load(std::memory_order_relaxed); }
  CaptureRingContext& context() { return context_; }
  const HostTimeAnchor& anchor() const { return anchor_; }

  // Whether the tap hands out a live view beside the track (SystemAudioTap::hasLiveView()):
  // an application's tap, whose track waits for what the server holds back. Then the level
  // meter and live captions follow the live view, not the track. Known from the start on,
  // and kept after the stop.
  bool hasLiveView() const { return hasLiveView_; }
  // The live view's ring (512 KiB: 5.4 s at 48 kHz, many passes' worth; what does not fit
  // is silence in the view and lost to it alone) and the host time of its first sample:
  // the view is gapless, its sample k lying k sample periods after.
  CaptureRingContext& liveContext() { return liveContext_; }
  const HostTimeAnchor& liveAnchor() const { return liveAnchor_; }
  // Reads up to `most` samples of the live view into `samples` and says where the first of
  // them lies in the view (`first`); how many. The live ring's consumer.
  std::int64_t readLive(std::int16_t* samples, std::int64_t most, std::int64_t& first);
  static constexpr std::size_t kLiveRingBytes = 524288;

 private:
  // Keeps the stopped tap's final counts and releases it.
  void release();

  CaptureRingContext context_;
  std::atomic<double> sampleRate_{48000};  // the tap's thread reads it too
  HostTimeAnchor anchor_;
  std::int64_t framesReceived_ = 0;  // the tap callback's own
  CaptureRingContext liveContext_{kLiveRingBytes};
  HostTimeAnchor liveAnchor_;
  std::int64_t liveReceived_ = 0;  // the live view's callback's own
  std::int64_t liveTaken_ = 0;     // the live ring's consumer's
  bool hasLiveView_ = false;
  std::unique_ptr<SystemAudioTap> tap_;
  std::int64_t dropped_ = 0;        // what the tap reported at the last call, or at its stop
  std::int64_t droppedTaken_ = 0;   // of which taken
  int leftOut_ = 0;                 // streams the tap left out, at the last call or at its stop
  int leftOutTaken_ = 0;            // of which taken
};

}  // namespace vorn
