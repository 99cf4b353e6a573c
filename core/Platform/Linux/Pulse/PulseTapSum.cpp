#include "Platform/Linux/Pulse/PulseTapSum.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vorn::pulse {

namespace {

// An output monitor silent this long is late: the streams' buffers pace the sum meanwhile.
constexpr double kClockLateSeconds = 0.1;

}  // namespace

TapMixer::Limits TapSum::limits(double sampleRate, std::int64_t fragmentFrames, int streamChannels) {
  const auto frames = [&](double seconds) { return static_cast<std::int64_t>(seconds * sampleRate); };
  // A server keeps at most 4 MiB of a recording it holds back (what a recording may ask
  // for): in 16 bits, 21.8 s of 48-kHz stereo.
  const std::int64_t serverKeeps = kServerKeepsBytes / (2 * std::max(1, streamChannels));
  // Two fragments behind the clock at first, then as far as a stream's bursts need, up to
  // a second (a busy PipeWire hands a stream's monitor over in bursts of up to 0.9 s).
  // For a stream whose next audio has not come, up to thirty seconds: a busy PipeWire
  // holds a stream's monitor back for seconds (10.1 s seen with half the cores busy, 13.3 s
  // with three quarters) and then hands it all over at once, every frame in its place by
  // its count, and audio that comes after the sum has passed its place is lost. A stream
  // more than two seconds ahead of the clock is placed anew.
  // A stop, a cork or a stream's end waits for what played before it as long as the
  // server keeps it. All queues together hold at most twice what one held-back stream can
  // need: more streams held back at once share it.
  const std::int64_t oneStream = frames(30) + frames(2) + frames(1);
  return {.margin = 2 * fragmentFrames,
          .widestMargin = frames(1),
          .longestWait = frames(30),
          .furthestAhead = frames(2),
          .serverKeeps = std::min(serverKeeps, frames(30)),
          .mostQueued = 2 * oneStream,
          .chunk = fragmentFrames};
}

TapSum::TapSum(int channels, double sampleRate, TapMixer::Limits limits, std::int64_t pieceFrames,
               HostTimeBase timeBase, std::uint64_t origin, Output output, Output live)
    : mixer_(channels, limits, pieceFrames),
      sampleRate_(sampleRate),
      ticksPerSecond_(timeBase.numer == 0 ? 0 : 1e9 * timeBase.denom / timeBase.numer),
      origin_(origin),
      output_(std::move(output)),
      liveOutput_(std::move(live)),
      liveMargin_(static_cast<std::int64_t>(kLiveMarginSeconds * sampleRate)),
      pieceFrames_(pieceFrames),
      liveMix_(liveOutput_ ? static_cast<std::size_t>(pieceFrames * channels) : 0, 0.0f) {}

void TapSum::clockRead(std::uint64_t now) {
  clockReadAt_ = now;
  advance(now);
  live(now);
}

void TapSum::streamRead(TapMixer::Input* input, const float* samples, std::int64_t frames, std::int64_t position,
                        std::uint64_t now) {
  if (!mixer_.started()) advance(now);
  mixer_.push(input, samples, frames, position, presentAt(now));
  // While the output's monitor is late, its streams pace the mixing.
  if (static_cast<double>(now - clockReadAt_) > kClockLateSeconds * ticksPerSecond_) {
    advance(now);
    live(now);
  }
}

void TapSum::live(std::uint64_t now) {
  if (!liveOutput_ || !mixer_.started()) return;
  // Never behind the sum: what the sum has mixed went out live as it was mixed.
  std::int64_t next = std::max(liveNext_.value_or(mixer_.mixed()), mixer_.mixed());
  std::int64_t end = presentAt(now) - std::min(liveMargin_, mixer_.margin());
  if (const auto stop = mixer_.stopsAt()) end = std::min(end, *stop);
  const int channels = mixer_.channels();
  while (next < end) {
    const std::int64_t piece = std::min(end - next, pieceFrames_);
    std::fill_n(liveMix_.data(), piece * channels, 0.0f);
    mixer_.peek(next, piece, liveMix_.data());
    liveOutput_(liveMix_.data(), piece, hostTimeOf(next));
    next += piece;
  }
  liveNext_ = next;
}

void TapSum::stopAt(std::uint64_t now) {
  advance(now);
  mixer_.stopAt(presentAt(now));
  advance(now);
}

bool TapSum::stopped(std::uint64_t now) {
  advance(now);
  return mixer_.stopped();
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

std::uint64_t TapSum::hostTimeOf(std::int64_t position) const {
  const double at = static_cast<double>(origin_) + static_cast<double>(position) / sampleRate_ * ticksPerSecond_;
  return static_cast<std::uint64_t>(std::max(1.0, at));
}

void TapSum::deliver(const float* samples, std::int64_t frames, std::int64_t position) {
  output_(samples, frames, hostTimeOf(position));
  deliverLive(samples, frames, position);
}

void TapSum::deliverLive(const float* samples, std::int64_t frames, std::int64_t position) {
  // The sum reached a stretch the live view has not: it is the live view there too.
  if (!liveOutput_) return;
  const std::int64_t next = liveNext_.value_or(position);
  if (position + frames <= next) return;
  const std::int64_t skip = std::max<std::int64_t>(0, next - position);
  liveOutput_(samples + skip * mixer_.channels(), frames - skip, hostTimeOf(position + skip));
  liveNext_ = position + frames;
}

}  // namespace vorn::pulse
