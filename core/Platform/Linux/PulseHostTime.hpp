#pragma once
// When the first frame of a buffer a recording stream delivers now was captured, in host
// clock ticks: now less the stream's latency (and `earlier`, for audio the caller has held
// back); none before the server sent timing. Real-time safe.

#include <chrono>
#include <cstdint>
#include <optional>

#include "Platform/HostClock.hpp"

namespace vorn::pulse {

inline std::optional<std::uint64_t> hostTimeOf(std::optional<std::chrono::microseconds> latency,
                                               std::chrono::nanoseconds earlier = std::chrono::nanoseconds(0)) {
  if (!latency) return std::nullopt;
  const HostClock& clock = HostClock::current();
  const HostTimeBase base = clock.timeBase();
  if (base.numer == 0) return std::nullopt;
  const std::uint64_t now = clock.now();
  const auto nanoseconds =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*latency).count() + earlier.count());
  const std::uint64_t ticks = nanoseconds * base.denom / base.numer;
  if (now <= ticks) return std::nullopt;
  return now - ticks;
}

}  // namespace vorn::pulse
