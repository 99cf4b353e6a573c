#pragma once
// Where a recording stream's frames lie on the host clock.
//
// The sample count is the ground truth for a live stream: a buffer's last frame was
// captured before the buffer was read, so the stream's frame 0 was captured no later than
// the moment of the read less the frames delivered up to the buffer's end. Every buffer
// gives such a bound; the earliest of them is the time of frame 0 plus the shortest delay
// the server ever took to hand a frame on (a fraction of a period once one buffer in the
// first second came promptly). It needs nothing the server reports, so it holds where the
// server's reports are wrong: PulseAudio's null-sink monitors report their latency half a
// second and more too long, and PipeWire's PulseAudio service reports stream times that
// stray by tens of milliseconds and, now and then, by a second.
//
// The stream's own clock (`pa_stream_get_time`, interpolated) can still say what the
// bound cannot: how long a device held a frame before the server had it. So its estimate
// of frame 0 (the read less the stream's time then) is taken instead of the bound where
// the two agree: the estimate has held steady (within 2 ms over a quarter second of
// audio) and lies no later than the bound (a frame captured after it was read is the
// server's arithmetic, not the stream's) and at most 40 ms before it (about what a device
// holds; a longer wait is the server's latency reports again).
//
// A source that is not live (a generator, a file) may hand over seconds of audio at once:
// its bound then lies long before the stream was opened, where no frame it delivers can
// have been captured, and the count says nothing. Such a stream is timed by its own clock
// alone.
//
// The origin (the host time of frame 0) settles once a second of audio has come. Until
// then buffers have no host time, but the bound so far is known from the first buffer on,
// and it is the best anchor a stream that ends before settling can give its audio. Only
// buffers placed in the stream's own count (those with a stream time) are counted.
//
// Real-time safe: note() neither locks nor allocates. One writer (the stream's callback);
// origin() and latestHostTimeOf() may be read from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "Platform/HostClock.hpp"

namespace vorn::pulse {

class StreamClock {
 public:
  // A stream of `sampleRate` frames a second, opened at host time `openedAt`.
  StreamClock(double sampleRate, std::uint64_t openedAt)
      : sampleRate_(sampleRate), openedAt_(static_cast<std::int64_t>(openedAt)) {}

  // One buffer: read at host time `now`, the stream then `streamTime` into its audio by
  // its own clock (none while the stream has no timing, when `position` is not yet in
  // its count), its first frame `position` in the stream's count (of which the stream's
  // time counts frame 0), `frames` in it.
  void note(std::uint64_t now, std::optional<std::chrono::nanoseconds> streamTime, std::int64_t position,
            std::int64_t frames) {
    if (!(sampleRate_ > 0) || frames < 0 || !streamTime || streamTime->count() < 0) return;
    const std::int64_t end = position + frames;
    const std::int64_t bound = static_cast<std::int64_t>(now) - ticksOf(framesToNanoseconds(end));
    const std::int64_t known = bound_.load(std::memory_order_relaxed);
    if (known == kNone || bound < known) bound_.store(bound, std::memory_order_release);
    if (!first_) first_ = position;
    if (origin_.load(std::memory_order_relaxed) != 0) return;

    noteEstimate(static_cast<std::int64_t>(now) - ticksOf(*streamTime), position);
    if (end - *first_ >= framesIn(kSettle)) settle();
  }

  // The host time of the stream's frame 0; none until it has settled.
  std::optional<std::uint64_t> origin() const {
    const std::uint64_t value = origin_.load(std::memory_order_acquire);
    if (value == 0) return std::nullopt;
    return value;
  }

  // The host time of frame `position` (before frame 0 when negative); none until the
  // origin has settled.
  std::optional<std::uint64_t> hostTimeOf(std::int64_t position) const {
    const auto first = origin();
    if (!first) return std::nullopt;
    return shifted(static_cast<std::int64_t>(*first), position);
  }

  // The latest host time at which frame `position` can have been captured, by the sample
  // count so far (for a source that runs ahead of the clock, as if frame 0 came when the
  // stream opened); none before the first counted buffer.
  std::optional<std::uint64_t> latestHostTimeOf(std::int64_t position) const {
    const std::int64_t bound = bound_.load(std::memory_order_acquire);
    if (bound == kNone) return std::nullopt;
    return shifted(runsAhead(bound) ? openedAt_ : bound, position);
  }

 private:
  static constexpr std::int64_t kNone = INT64_MIN;
  static constexpr std::chrono::nanoseconds kSteadyWithin = std::chrono::milliseconds(2);
  static constexpr std::chrono::nanoseconds kDeviceHolds = std::chrono::milliseconds(40);
  // How long before the stream opened its first frame may have been captured: a device's
  // buffer and the server's first period, with room to spare.
  static constexpr std::chrono::nanoseconds kHeldBeforeOpening = std::chrono::milliseconds(500);
  static constexpr double kSteady = 0.25, kSettle = 1.0;  // seconds of audio

  std::int64_t framesIn(double seconds) const { return static_cast<std::int64_t>(seconds * sampleRate_); }
  std::chrono::nanoseconds framesToNanoseconds(std::int64_t frames) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / sampleRate_));
  }

  static std::int64_t ticksOf(std::chrono::nanoseconds duration) {
    const HostTimeBase base = HostClock::current().timeBase();
    if (base.numer == 0) return 0;
    return duration.count() * static_cast<std::int64_t>(base.denom) / static_cast<std::int64_t>(base.numer);
  }

  std::uint64_t shifted(std::int64_t origin, std::int64_t position) const {
    const std::int64_t ticks = ticksOf(framesToNanoseconds(std::abs(position)));
    const std::int64_t at = position >= 0 ? origin + ticks : origin - ticks;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(at, 1));
  }

  // True when the bound puts frame 0 before any frame of the stream can have been
  // captured: the source delivered faster than the clock ran.
  bool runsAhead(std::int64_t bound) const { return bound < openedAt_ - ticksOf(kHeldBeforeOpening); }

  // The stream's own estimate of frame 0, and since which frame it has held steady.
  void noteEstimate(std::int64_t estimate, std::int64_t position) {
    const std::int64_t within = ticksOf(kSteadyWithin);
    if (!steadySince_ || estimate - low_ > within || high_ - estimate > within) {
      steadySince_ = position;
      low_ = high_ = estimate;
    } else {
      low_ = std::min(low_, estimate);
      high_ = std::max(high_, estimate);
    }
    latest_ = estimate;
    lastPosition_ = position;
  }

  void settle() {
    const bool steady = steadySince_ && lastPosition_ - *steadySince_ >= framesIn(kSteady);
    const std::int64_t estimate = steady ? low_ + (high_ - low_) / 2 : latest_;
    std::int64_t origin = bound_.load(std::memory_order_relaxed);
    if (runsAhead(origin)) {
      origin = estimate;
    } else if (steady && estimate <= origin && origin - estimate <= ticksOf(kDeviceHolds)) {
      origin = estimate;
    }
    origin_.store(static_cast<std::uint64_t>(std::max<std::int64_t>(origin, 1)), std::memory_order_release);
  }

  double sampleRate_;
  std::int64_t openedAt_;
  std::atomic<std::uint64_t> origin_{0};
  std::atomic<std::int64_t> bound_{kNone};  // the latest frame 0 can lie, by the sample count
  std::optional<std::int64_t> first_;       // the first counted buffer's position
  std::optional<std::int64_t> steadySince_;
  std::int64_t low_ = 0, high_ = 0, latest_ = 0, lastPosition_ = 0;
};

}  // namespace vorn::pulse
