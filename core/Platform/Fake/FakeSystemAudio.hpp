#pragma once
// A scripted SystemAudio for tests: the process list (or its failure), the taps' format,
// a failure for the next tap starts, the default output and the probe's answer are set by
// the test; the test plays the sound system's thread by deliver()ing buffers to the
// running tap, and says when it left audio out (dropFrames()), which streams the taps
// cannot record (setStreamsMissing()) or what the tap hands over while it stops
// (deliverAtStop()), and, when asked to (setLiveView()), hands a live view out beside
// (deliverLive()); a start or a stop may be held as long as the test wants
// (setStartHook(), setStopHook()). Every start is recorded with its request.
//
//   FakeSystemAudio audio;
//   audio.setProcesses({{.objectID = 7, .pid = 300, .bundleID = "us.zoom.xos", .isRunningOutput = true}});
//   ScopedSystemAudio scoped(audio);
//   ... audio.deliver({0.25f, 0.25f}, hostTime);  // one stereo frame
//
// Safe to use from any thread.

#include <functional>
#include <mutex>
#include <vector>

#include "Platform/SystemAudio.hpp"

namespace vorn {

class FakeSystemAudio final : public SystemAudio {
 public:
  void setProcesses(std::vector<SystemAudioProcess> processes) {
    std::lock_guard lock(mutex_);
    processes_ = std::move(processes);
    listingError_.reset();
  }
  // From now on the listing throws with `code`.
  void failListing(int code) {
    std::lock_guard lock(mutex_);
    listingError_ = code;
  }
  // Every later start throws `error`, until cleared with none.
  void failTapStarts(std::optional<SystemAudioError> error) {
    std::lock_guard lock(mutex_);
    startError_ = std::move(error);
  }
  void setFormat(SystemAudioFormat format) {
    std::lock_guard lock(mutex_);
    format_ = format;
  }
  void setOutput(std::optional<SystemAudioOutput> output) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
  }
  void setProbeAnswer(int answer) {
    std::lock_guard lock(mutex_);
    probeAnswer_ = answer;
  }

  // Ends the running tap as a sound server that went away would: it reports hasEnded() and
  // takes no more buffers. False when no tap runs.
  bool endTap() {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->ended = true;
    running_ = nullptr;
    return true;
  }

  // The running tap reports `frames` more left out (SystemAudioTap::droppedFrames()); false
  // when no tap runs.
  bool dropFrames(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->dropped += frames;
    return true;
  }

  // The running tap leaves `streams` more streams out, as a tap with no memory for their
  // queues does; false when no tap runs.
  bool leaveOutStreams(int streams) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->leftOut += streams;
    return true;
  }

  // Every tap, a later one too, reports `streams` as those it cannot record now
  // (SystemAudioTap::streamsMissing()), until set again: as a sound system that goes on
  // refusing what it refused would.
  void setStreamsMissing(std::vector<SystemAudioProcess> streams) {
    std::lock_guard lock(mutex_);
    missing_ = std::move(streams);
  }

  // The running tap leaves `frames` more out when it is stopped, as a tap that holds audio
  // back may in its last delivery; false when no tap runs.
  bool dropFramesAtStop(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    running_->droppedAtStop += frames;
    return true;
  }

  // Later taps asked for a live view hand one out (SystemAudioTap::hasLiveView()), as an
  // application's tap does; by default none does.
  void setLiveView(bool liveView) {
    std::lock_guard lock(mutex_);
    liveView_ = liveView;
  }
  // Hands interleaved frames to the running tap's live view, as deliver() does to its
  // callback; false when no tap runs or it hands out no live view.
  bool deliverLive(const std::vector<float>& interleaved, std::optional<std::uint64_t> hostTime) {
    std::lock_guard lock(mutex_);
    if (!running_ || !running_->onLive) return false;
    hand(running_->tapFormat, running_->onLive, interleaved, hostTime, hostTime);
    return true;
  }

  // Hands interleaved frames at the tap's channel count to the running tap, on the
  // calling thread, in one buffer however many; false when no tap runs.
  bool deliver(const std::vector<float>& interleaved, std::optional<std::uint64_t> hostTime,
               std::optional<std::uint64_t> latestHostTime = std::nullopt) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    hand(*running_, interleaved, hostTime, latestHostTime);
    return true;
  }

  // The running tap, when it is stopped, hands over `pieces` (each as deliver() would) on
  // the stopping thread, one after another, and calls its owner's WhileStopping after
  // each, as a tap that waits at its stop for what the server still holds. Adds to what
  // was set before; false when no tap runs.
  bool deliverAtStop(std::vector<std::vector<float>> pieces, std::optional<std::uint64_t> hostTime) {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    for (auto& piece : pieces) running_->atStop.push_back({std::move(piece), hostTime});
    return true;
  }
  // How often stopping taps have called their owners' WhileStopping.
  int whileStoppingCalls() const {
    std::lock_guard lock(mutex_);
    return whileStoppingCalls_;
  }
  // Runs at the beginning of every tap's stop(), on the stopping thread and before the tap
  // hands anything over, as a tap that waits for what the sound server still holds: a
  // hook that blocks holds the stop. None: stops go straight on.
  void setStopHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    stopHook_ = std::move(hook);
  }
  // Runs at the beginning of every tap's start, on the starting thread, before anything
  // else, as a busy server that takes its time to answer: a hook that blocks holds the
  // start; one that throws fails it. None: starts go straight on.
  void setStartHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    startHook_ = std::move(hook);
  }
  // How many taps were stopped with stop(), the stop that waits for the server; a tap
  // destroyed without it ends at once and is not counted.
  int stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

  // The requests of every start attempt, failed ones included, in order.
  std::vector<SystemAudioTapRequest> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  int probes() const {
    std::lock_guard lock(mutex_);
    return probes_;
  }
  bool tapRunning() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
  }

  std::vector<SystemAudioProcess> audioProcesses() const override {
    std::lock_guard lock(mutex_);
    ++listings_;
    if (listingError_) throw SystemAudioError(SystemAudioError::Kind::listing, *listingError_, "listing failed");
    return processes_;
  }

  std::unique_ptr<SystemAudioTap> startTap(const SystemAudioTapRequest& request, Callback onBuffer) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = startHook_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    starts_.push_back(request);
    if (startError_) throw *startError_;
    SystemAudioFormat format = format_;
    if (request.sampleRate) format.sampleRate = *request.sampleRate;
    auto tap = std::make_unique<Tap>(const_cast<FakeSystemAudio&>(*this), format, std::move(onBuffer));
    if (liveView_) tap->onLive = request.live;
    running_ = tap.get();
    return tap;
  }

  std::optional<SystemAudioOutput> defaultOutput() const override {
    std::lock_guard lock(mutex_);
    return output_;
  }

  int probeCapture() const override {
    std::lock_guard lock(mutex_);
    ++probes_;
    return probeAnswer_;
  }

 private:
  class Tap final : public SystemAudioTap {
   public:
    Tap(FakeSystemAudio& owner, SystemAudioFormat format, Callback onBuffer)
        : owner(owner), tapFormat(format), onBuffer(std::move(onBuffer)) {}
    ~Tap() override {
      std::lock_guard lock(owner.mutex_);
      if (owner.running_ == this) owner.running_ = nullptr;
    }
    SystemAudioFormat format() const override { return tapFormat; }
    bool hasLiveView() const override { return onLive != nullptr; }
    bool hasEnded() override {
      std::lock_guard lock(owner.mutex_);
      return ended;
    }
    std::int64_t droppedFrames() const override {
      std::lock_guard lock(owner.mutex_);
      return dropped;
    }
    int streamsLeftOut() const override {
      std::lock_guard lock(owner.mutex_);
      return leftOut;
    }
    std::vector<SystemAudioProcess> streamsMissing() const override {
      std::lock_guard lock(owner.mutex_);
      return owner.missing_;
    }
    void stop(const WhileStopping& whileStopping) override {
      std::function<void()> hook;
      {
        std::lock_guard lock(owner.mutex_);
        ++owner.stops_;
        hook = owner.stopHook_;
      }
      if (hook) hook();
      std::vector<Piece> pieces;
      {
        std::lock_guard lock(owner.mutex_);
        if (owner.running_ == this) owner.running_ = nullptr;
        dropped += droppedAtStop;
        droppedAtStop = 0;
        pieces.swap(atStop);
      }
      // The owner's callback runs unlocked: it may ask this tap anything.
      for (const Piece& piece : pieces) {
        {
          std::lock_guard lock(owner.mutex_);
          hand(*this, piece.interleaved, piece.hostTime, piece.hostTime);
        }
        if (!whileStopping) continue;
        whileStopping();
        std::lock_guard lock(owner.mutex_);
        ++owner.whileStoppingCalls_;
      }
    }

    struct Piece {
      std::vector<float> interleaved;
      std::optional<std::uint64_t> hostTime;
    };

    FakeSystemAudio& owner;
    std::vector<Piece> atStop;  // guarded by the owner's mutex
    bool ended = false;         // guarded by the owner's mutex
    std::int64_t dropped = 0;   // guarded by the owner's mutex
    int leftOut = 0;            // guarded by the owner's mutex
    std::int64_t droppedAtStop = 0;  // guarded by the owner's mutex
    SystemAudioFormat tapFormat;
    Callback onBuffer;
    Callback onLive;  // set before the tap is handed out; none: no live view
  };

  static void hand(Tap& tap, const std::vector<float>& interleaved, std::optional<std::uint64_t> hostTime,
                   std::optional<std::uint64_t> latestHostTime) {
    hand(tap.tapFormat, tap.onBuffer, interleaved, hostTime, latestHostTime);
  }
  static void hand(SystemAudioFormat format, const Callback& to, const std::vector<float>& interleaved,
                   std::optional<std::uint64_t> hostTime, std::optional<std::uint64_t> latestHostTime) {
    const float* data = interleaved.data();
    AudioInputBuffer buffer;
    buffer.hostTime = hostTime;
    buffer.latestHostTime = latestHostTime;
    buffer.channels = &data;
    buffer.channelCount = format.channelCount;
    buffer.interleaved = true;
    buffer.frames = format.channelCount > 0 ? static_cast<std::int64_t>(interleaved.size()) / format.channelCount : 0;
    to(buffer);
  }

  mutable std::mutex mutex_;
  std::vector<SystemAudioProcess> processes_;
  std::vector<SystemAudioProcess> missing_;
  std::optional<int> listingError_;
  std::optional<SystemAudioError> startError_;
  SystemAudioFormat format_{48000, 2};
  std::optional<SystemAudioOutput> output_;
  int probeAnswer_ = 0;
  bool liveView_ = false;
  mutable std::vector<SystemAudioTapRequest> starts_;
  mutable int listings_ = 0;
  mutable int probes_ = 0;
  mutable Tap* running_ = nullptr;
  int whileStoppingCalls_ = 0;
  int stops_ = 0;
  std::function<void()> stopHook_;
  std::function<void()> startHook_;
};

}  // namespace vorn
