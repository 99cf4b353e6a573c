#pragma once
// The clock anchor of one recorded track: the host time (HostClock ticks) of the track's
// first buffer that carried a valid, non-zero host time; 0 while no audio has arrived.
// Set at most once, from the real-time thread, and never reset; read from any thread.
// The two tracks' anchors line their audio up against each other.

#include <atomic>
#include <cstdint>

namespace vorn {

class HostTimeAnchor {
 public:
  // Keeps `hostTime` when it is the first non-zero value offered. Lock-free.
  void offer(std::uint64_t hostTime) {
    if (hostTime == 0) return;
    std::uint64_t expected = 0;
    stored_.compare_exchange_strong(expected, hostTime, std::memory_order_relaxed, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return stored_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> stored_{0};
};

}  // namespace vorn
