#pragma once
// The sum behind a per-application tap on the host clock: the mixer (PulseTapMixer.hpp)
// driven by what the sound server hands the tap. The sum's count is the host clock's, in
// frames since the sum's origin, not the output monitor's: a busy PipeWire holds that
// monitor back for seconds, hands it over at once, and its timing then settles on a frame
// 0 that is wrong by as much. The output's monitor paces the mixing; while it is late,
// the streams' own buffers do. Each piece of the sum goes on with the host time of its
// first frame.
//
// Beside the sum, a live view for what a person sees during the call (the level meter, live
// captions), which the sum's waits would make seconds late: the same timeline, frame for
// frame where the streams delivered in time, handed out at most `kLiveMarginSeconds` (or the
// sum's margin, when smaller) behind the host clock, whoever calls (the output's monitor, a
// stream, or the tap's timer while the server hands it nothing). What has not come by then
// is silence there (TapMixer::peek()); where the sum is ahead, the live view is the sum.
//
// Not thread-safe, as the mixer: the tap calls everything with its lock held.
// clockRead(), live() and finish() neither allocate nor block (the outputs may);
// streamRead() allocates at most a chunk of a queue that grows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

namespace vorn::pulse {

class TapSum {
 public:
  // What a server keeps of a recording it holds back.
  static constexpr std::int64_t kServerKeepsBytes = 4 * 1024 * 1024;

  // How a tap's sum waits for its streams, at `sampleRate` for streams read in fragments
  // of `fragmentFrames` as 16-bit samples of `streamChannels` (see PulseTapMixer.hpp for
  // what each limit means).
  static TapMixer::Limits limits(double sampleRate, std::int64_t fragmentFrames, int streamChannels = 2);

  using Output = std::function<void(const float* samples, std::int64_t frames, std::uint64_t hostTime)>;

  // The most the live view lags the host clock: a burst that brings a stream's audio later
  // than this is in the sum alone.
  static constexpr double kLiveMarginSeconds = 0.5;

  // A sum of `channels` at `sampleRate` whose frame 0 lies at host time `origin` (ticks of
  // `timeBase`), mixed in pieces of at most `pieceFrames` and handed to `output`; its live
  // view, when `live` is given, to `live` in pieces of the same size.
  TapSum(int channels, double sampleRate, TapMixer::Limits limits, std::int64_t pieceFrames, HostTimeBase timeBase,
         std::uint64_t origin, Output output, Output live = nullptr);

  // A stream's queue; allocates, and may be made without the lock.
  std::unique_ptr<TapMixer::Input> makeInput() const { return mixer_.makeInput(); }
  TapMixer::Input* add(std::unique_ptr<TapMixer::Input> input) { return mixer_.add(std::move(input)); }
  void remove(TapMixer::Input* input) { mixer_.remove(input); }
  void replace(TapMixer::Input* old, TapMixer::Input* successor) { mixer_.replace(old, successor); }
  // The successor's first buffer of `frames` reached the tap at host time `now`
  // (TapMixer::handOver()).
  void handOver(TapMixer::Input* old, TapMixer::Input* successor, std::int64_t frames, std::uint64_t now) {
    mixer_.handOver(old, successor, frames, presentAt(now));
  }
  // The server said so at host time `now` (TapMixer::setPlaying(), TapMixer::leave()).
  void setPlaying(TapMixer::Input* input, bool playing, std::uint64_t now) {
    mixer_.setPlaying(input, playing, presentAt(now));
  }
  void leave(TapMixer::Input* input, std::uint64_t now) { mixer_.leave(input, presentAt(now)); }
  bool owes(const TapMixer::Input* input) const { return mixer_.owes(input); }
  std::vector<std::unique_ptr<TapMixer::Input>> collect() { return mixer_.collect(); }

  // The output's monitor handed over a buffer at host time `now`.
  void clockRead(std::uint64_t now);
  // A stream handed over `frames` interleaved frames at host time `now`, the first
  // `position` in its own count.
  void streamRead(TapMixer::Input* input, const float* samples, std::int64_t frames, std::int64_t position,
                  std::uint64_t now);
  // The tap stops at host time `now` (TapMixer::stopAt()).
  void stopAt(std::uint64_t now);
  // Mixes what is due by host time `now`; whether the sum has reached the stop.
  bool stopped(std::uint64_t now);
  // The tap has ended: everything delivered is mixed (TapMixer::finish()).
  void finish();
  // Hands the live view out up to host time `now` less its margin (up to the stop, once
  // stopping). Nothing before the sum has begun.
  void live(std::uint64_t now);

  const TapMixer& mixer() const { return mixer_; }
  std::int64_t droppedFrames() const { return mixer_.droppedFrames(); }

 private:
  std::int64_t presentAt(std::uint64_t now) const;
  void advance(std::uint64_t now);
  void deliver(const float* samples, std::int64_t frames, std::int64_t position);
  void deliverLive(const float* samples, std::int64_t frames, std::int64_t position);
  std::uint64_t hostTimeOf(std::int64_t position) const;

  TapMixer mixer_;
  double sampleRate_;
  double ticksPerSecond_;
  std::uint64_t origin_;
  std::uint64_t clockReadAt_ = 0;  // when the output's monitor last handed over a buffer
  Output output_;
  Output liveOutput_;
  std::int64_t liveMargin_;
  std::int64_t pieceFrames_;
  // The position the live view has been handed out up to, once the sum has begun.
  std::optional<std::int64_t> liveNext_;
  std::vector<float> liveMix_;  // a piece of the live view, made with the sum
};

}  // namespace vorn::pulse
