#pragma once
// Moments of a system-audio tap's life where a test can hold its threads, to put in a set
// order what timing decides on a real server, or stand in for a failure the server cannot
// be made to produce. The program sets none: each costs a test of an empty function. A
// test sets them before a tap starts and clears them after it has gone.

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Linux/Pulse/PulseIntrospection.hpp"

namespace vorn::pulse {

struct TapHooks {
  // A stream's monitor has audio for `queue`: on the server's thread, before the sum
  // takes it.
  std::function<void(const void* queue)> delivering;
  // The worker has taken the streams of `queues` out of the sum and is about to end their
  // monitors.
  std::function<void(const std::vector<const void*>& queues)> endingStreams;
  // The worker frees `queue`, mixed out.
  std::function<void(const void* queue)> freeing;
  // A stream's new monitor is about to take over from its old one: true when there is no
  // room for its queue, as when all queues are near their cap.
  std::function<bool()> noRoomToHandOver;
  // The worker has listed the server's playback streams after a change it was told of:
  // the test may make the listing one the server gives a moment too early.
  std::function<void(std::vector<SinkInputInfo>& streams)> listed;
  // A stream's monitor is about to be asked for, its audio to go into `queue`: on the
  // thread that joins it (the start's or the worker), before the server is asked.
  std::function<void(std::uint32_t stream, const void* queue)> joining;
  // The monitors asked for together on the shared connection (a server with no client
  // left for the tap) are ready, or the wait for that ended, and their first timing is
  // about to be asked for: on the joining thread, with that connection's lock held (the
  // hook must not call the connection).
  std::function<void()> readyTogether;
  // Those monitors are open, or failed: how many of the waits for the server's answers
  // ran to their limit. On the joining thread, the lock released.
  std::function<void(int waitsRanOut)> joinedTogether;
};

// The process's.
inline TapHooks& tapHooks() {
  static TapHooks hooks;
  return hooks;
}

}  // namespace vorn::pulse
