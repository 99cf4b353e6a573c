#pragma once
// The clock anchor of one recorded track: the host time (HostClock ticks) of the track's
// first sample, from the first buffer that carried a valid, non-zero host time (less the
// samples that came before it untimed); 0 while no timed audio has arrived. Set at most
// once, from the real-time thread, and never reset; read from any thread. The two tracks'
// anchors line their audio up against each other.

#include <atomic>
#include <cstdint>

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
    std::uint64_t back = 0;
    const HostTimeBase base = HostClock::current().timeBase();
    if (framesBefore > 0 && sampleRate > 0 && base.numer != 0) {
      back = static_cast<std::uint64_t>(static_cast<double>(framesBefore) * 1e9 / sampleRate) * base.denom / base.numer;
    }
    offer(hostTime > back ? hostTime - back : 1);
  }
  std::uint64_t value() const { return stored_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> stored_{0};
};

}  // namespace vorn
