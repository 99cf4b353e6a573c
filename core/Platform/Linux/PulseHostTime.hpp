#pragma once
// Where a recording stream's frames lie on the host clock, from the stream's own timing.
//
// Each buffer gives one estimate of the host time of the stream's first frame (its
// origin): the moment the buffer was read less the stream's time then, which is how much
// audio the stream had captured by its own interpolated clock. The library's clock starts
// from stale timing: for the first few hundred milliseconds it stands still while the
// host clock runs, and estimates from then lie a quarter to half a second early (seen on
// PulseAudio's null sinks). So the origin is taken only once the estimates agree: within
// 2 ms of each other over a quarter second of audio, after at least half a second of it.
// A stream whose timing never steadies takes its latest estimate after three seconds.
// The origin is then checked against the sample count: every buffer's last frame was
// captured before it was read, so the first frame lies no later than the read less the
// frames up to there; an estimate earlier than the latest such moment would have every
// frame wait in the server for a while, which a live stream's freshest frame never does,
// and the origin is that moment instead. Until then frames have no host time.
//
// Real-time safe: note() neither locks nor allocates. One writer (the stream's callback);
// origin() may be read from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <optional>

#include "Platform/HostClock.hpp"

namespace vorn::pulse {

class StreamClock {
 public:
  explicit StreamClock(double sampleRate) : sampleRate_(sampleRate) {}

  // One buffer: read at host time `now`, the stream then `streamTime` into its audio,
  // `position` frames delivered before it and `frames` in it.
  void note(std::uint64_t now, std::optional<std::chrono::nanoseconds> streamTime, std::int64_t position,
            std::int64_t frames) {
    if (origin_.load(std::memory_order_relaxed) != 0 || !(sampleRate_ > 0)) return;
    const std::int64_t delivered = position + frames;
    // The buffer's last frame was captured before it was read: the first frame no later
    // than `now` less the buffer's place in the stream.
    const std::uint64_t span = ticksOf(std::chrono::nanoseconds(static_cast<std::int64_t>(delivered * 1e9 / sampleRate_)));
    if (now > span) {
      const auto bound = static_cast<std::int64_t>(now - span);
      latestBound_ = latestBound_ ? std::min(*latestBound_, bound) : bound;
    }
    if (streamTime && streamTime->count() >= 0) {
      const std::uint64_t back = ticksOf(*streamTime);
      if (now > back) {
        const std::int64_t estimate = static_cast<std::int64_t>(now - back);
        const auto agree = static_cast<std::int64_t>(ticksOf(kAgree));
        if (!windowStart_ || estimate - windowLow_ > agree || windowHigh_ - estimate > agree) {
          windowStart_ = position;
          windowLow_ = windowHigh_ = estimate;
        } else {
          windowLow_ = std::min(windowLow_, estimate);
          windowHigh_ = std::max(windowHigh_, estimate);
        }
        latest_ = estimate;
        if (delivered >= framesIn(kLeast) && delivered - *windowStart_ >= framesIn(kSteady)) {
          settle(windowLow_ + (windowHigh_ - windowLow_) / 2);
          return;
        }
      }
    }
    if (latest_ && delivered >= framesIn(kLatest)) settle(*latest_);
  }

  // The host time of the stream's first frame; none until the estimates have settled.
  std::optional<std::uint64_t> origin() const {
    const std::uint64_t value = origin_.load(std::memory_order_acquire);
    if (value == 0) return std::nullopt;
    return value;
  }

  // The host time of frame `position` (before the first frame when negative); none until
  // the origin has settled.
  std::optional<std::uint64_t> hostTimeOf(std::int64_t position) const {
    const auto first = origin();
    if (!first) return std::nullopt;
    const auto offset = std::chrono::nanoseconds(static_cast<std::int64_t>(std::abs(position) * 1e9 / sampleRate_));
    const std::uint64_t ticks = ticksOf(offset);
    if (position >= 0) return *first + ticks;
    return *first > ticks ? *first - ticks : 1;
  }

 private:
  static constexpr std::chrono::nanoseconds kAgree = std::chrono::milliseconds(2);
  static constexpr double kLeast = 0.5, kSteady = 0.25, kLatest = 3;  // seconds of audio

  std::int64_t framesIn(double seconds) const { return static_cast<std::int64_t>(seconds * sampleRate_); }

  static std::uint64_t ticksOf(std::chrono::nanoseconds duration) {
    const HostTimeBase base = HostClock::current().timeBase();
    if (base.numer == 0) return 0;
    return static_cast<std::uint64_t>(duration.count()) * base.denom / base.numer;
  }

  void settle(std::int64_t estimate) {
    // Checked against the sample count: an origin so early that even the freshest frame
    // read would have waited a while is the library's timing, not the stream's (seen on
    // the monitors of PulseAudio's null sinks, their reported latency two thirds of a
    // second too long); the freshest frame then counts as just captured.
    if (latestBound_ && *latestBound_ > estimate) estimate = *latestBound_;
    origin_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(estimate, 1)), std::memory_order_release);
  }

  double sampleRate_;
  std::atomic<std::uint64_t> origin_{0};
  std::optional<std::int64_t> windowStart_;
  std::int64_t windowLow_ = 0, windowHigh_ = 0;
  std::optional<std::int64_t> latest_;
  std::optional<std::int64_t> latestBound_;  // the latest the first frame may lie, by the sample count
};

}  // namespace vorn::pulse
