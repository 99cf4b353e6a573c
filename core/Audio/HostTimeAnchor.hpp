#pragma once
// The clock anchor of one recorded track: the host time (HostClock ticks) of the track's
// first sample, from the first buffer that carried a valid, non-zero host time (less the
// samples that came before it untimed); 0 while no timed audio has arrived. Set at most
// once, from the real-time thread, and never reset; read from any thread. The two tracks'
// anchors line their audio up against each other.
//
// Beside it, the latest the first sample can lie by the sample count (bound()): every
// buffer's first frame was captured no later than the sound system says (or than the
// moment the buffer reached the tap, less its own length), so the first sample no later
// than that less the samples before it. It is known from the first buffer on, and is the
// anchor of a track whose input ended, or must be written, before the timed one came.

#include <atomic>
#include <cstdint>
#include <optional>

#include "Platform/HostClock.hpp"

namespace vorn {

class HostTimeAnchor {
 public:
  // Keeps `hostTime` when it is the first non-zero value offered. Lock-free.
  void offer(std::uint64_t hostTime) {
    if (hostTime == 0) return;
    std::uint64_t expected = 0;
    stored_.compare_exchange_strong(expected, hostTime, std::memory_order_relaxed, std::memory_order_relaxed);
  }
  // Offers the host time of a buffer that `framesBefore` samples at `sampleRate` preceded:
  // the track's first sample lies that much earlier. Lock-free.
  void offerBuffer(std::uint64_t hostTime, std::int64_t framesBefore, double sampleRate) {
    if (hostTime == 0 || stored_.load(std::memory_order_relaxed) != 0) return;
    offer(back(hostTime, framesBefore, sampleRate));
  }
  // Notes a buffer of `frames` samples, `framesBefore` into the track, as it reaches the
  // tap: its first frame was captured no later than `latest` where the sound system says,
  // else than now less the buffer's length. One writer (the tap's thread); lock-free.
  void offerBound(std::optional<std::uint64_t> latest, std::int64_t frames, std::int64_t framesBefore,
                  double sampleRate) {
    if (frames <= 0) return;
    if (!latest) latest = back(HostClock::current().now(), frames, sampleRate);
    if (*latest == 0) return;
    const std::uint64_t first = back(*latest, framesBefore, sampleRate);
    const std::uint64_t known = bound_.load(std::memory_order_relaxed);
    if (known == 0 || first < known) bound_.store(first, std::memory_order_release);
  }

  std::uint64_t value() const { return stored_.load(std::memory_order_relaxed); }
  // The latest host time of the first sample by the sample count; 0 before any audio.
  std::uint64_t bound() const { return bound_.load(std::memory_order_acquire); }

 private:
  static std::uint64_t back(std::uint64_t hostTime, std::int64_t frames, double sampleRate) {
    std::uint64_t ticks = 0;
    const HostTimeBase base = HostClock::current().timeBase();
    if (frames > 0 && sampleRate > 0 && base.numer != 0) {
      ticks = static_cast<std::uint64_t>(static_cast<double>(frames) * 1e9 / sampleRate) * base.denom / base.numer;
    }
    return hostTime > ticks ? hostTime - ticks : 1;
  }

  std::atomic<std::uint64_t> stored_{0};
  std::atomic<std::uint64_t> bound_{0};
};

}  // namespace vorn
