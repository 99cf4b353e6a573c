#include "Platform/Linux/PulseTapSum.hpp"

#include <algorithm>
#include <cmath>

namespace vorn::pulse {

namespace {

// An output monitor silent this long is late: the streams' buffers pace the sum meanwhile.
constexpr double kClockLateSeconds = 0.1;

}  // namespace

TapMixer::Limits TapSum::limits(double sampleRate, std::int64_t fragmentFrames) {
  const auto frames = [&](double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); };
  // Two fragments behind the clock at first, then as far as a stream's bursts need, up to
  // a second (a busy PipeWire hands a stream's monitor over in bursts of up to 0.9 s).
  // For a stream whose next audio has not come, up to thirty seconds: a busy PipeWire
  // holds a stream's monitor back for seconds (10.1 s seen with half the cores busy, 13.3 s
  // with three quarters) and then hands it all over at once, every frame in its place by
  // its count, and audio that comes after the sum has passed its place is lost. A stream
  // more than two seconds ahead of the clock is placed anew.
  return {.margin = 2 * fragmentFrames,
          .widestMargin = frames(1),
          .longestWait = frames(30),
          .furthestAhead = frames(2)};
}

TapSum::TapSum(int channels, double sampleRate, TapMixer::Limits limits, std::int64_t pieceFrames,
               HostTimeBase timeBase, std::uint64_t origin, Output output)
    : mixer_(channels, limits, pieceFrames),
      sampleRate_(sampleRate),
      ticksPerSecond_(timeBase.numer == 0 ? 0 : 1e9 * timeBase.denom / timeBase.numer),
      origin_(origin),
      output_(std::move(output)) {}

void TapSum::clockRead(std::uint64_t now) {
  clockReadAt_ = now;
  advance(now);
}

void TapSum::streamRead(TapMixer::Input* input, const float* samples, std::int64_t frames, std::int64_t position,
                        std::uint64_t now) {
  if (!mixer_.started()) advance(now);
  mixer_.push(input, samples, frames, position, presentAt(now));
  // While the output's monitor is late, its streams pace the mixing.
  if (static_cast<double>(now - clockReadAt_) > kClockLateSeconds * ticksPerSecond_) advance(now);
}

void TapSum::finish() {
  mixer_.finish([&](const float* samples, std::int64_t frames, std::int64_t position) {
    deliver(samples, frames, position);
  });
}

std::int64_t TapSum::presentAt(std::uint64_t now) const {
  if (ticksPerSecond_ == 0) return 0;
  const double seconds = (static_cast<double>(now) - static_cast<double>(origin_)) / ticksPerSecond_;
  return static_cast<std::int64_t>(std::floor(seconds * sampleRate_));
}

void TapSum::advance(std::uint64_t now) {
  mixer_.advance(presentAt(now), [&](const float* samples, std::int64_t frames, std::int64_t position) {
    deliver(samples, frames, position);
  });
}

void TapSum::deliver(const float* samples, std::int64_t frames, std::int64_t position) {
  const double at = static_cast<double>(origin_) + static_cast<double>(position) / sampleRate_ * ticksPerSecond_;
  output_(samples, frames, static_cast<std::uint64_t>(std::max(1.0, at)));
}

}  // namespace vorn::pulse
