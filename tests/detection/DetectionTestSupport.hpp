/*
 * Turns detection events into short strings that tests can compare and read, and builds snapshot
 * parts from positional arguments. An event's text is its kind followed by its source in
 * parentheses, and both the vector overload and the GoogleTest printer reuse that one format.
 * Expected values in the tests are spelled in it, so changing the text means changing those as
 * well.
 */
#pragma once
// Shared helpers of the detection tests: readable instants and event names, and small
// snapshot builders.

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "Engines/Detection/ClientMeetingPresence.hpp"
#include "Engines/Detection/MeetingProbeSnapshot.hpp"
#include "Engines/DetectionEngine.hpp"
#include "Platform/Clock.hpp"

namespace vorn::testing {

using namespace std::chrono_literals;

// The instant `seconds` after an arbitrary origin of the continuous clock.
inline ClockInstant at(double seconds) {
  // The origin sits at one hour, so at(2.5) is 1 h + 2.5 s and a small negative argument still
  // gives a positive instant. The cast cuts off any fraction of a nanosecond.
  return ClockInstant{std::chrono::hours(1) +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))};
}

inline std::string describe(const DetectionEvent& event) {
  const std::string source(rawValue(event.source()));
  if (event.is<DetectionEvent::joined>()) return "joined(" + source + ")";
  if (event.is<DetectionEvent::left>()) return "left(" + source + ")";
  if (event.is<DetectionEvent::sharingStarted>()) return "sharingStarted(" + source + ")";
  // Reached by elimination: whatever is none of the three kinds above is printed as a stop.
  return "sharingStopped(" + source + ")";
}

inline std::vector<std::string> describe(const std::vector<DetectionEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

inline MeetingProbeSnapshot::AudioProcess process(std::string bundleID, std::int32_t pid, bool running,
                                                  bool input = false, bool output = false) {
  return {.bundleID = std::move(bundleID), .pid = pid, .isRunning = running, .isRunningInput = input,
          .isRunningOutput = output};
}

// Three of the arguments are plain strings, so swapping the process name, assertion name and type
// still compiles.
inline MeetingProbeSnapshot::PowerAssertion assertion(std::string processName, std::int32_t pid, std::string name,
                                                      std::string type,
                                                      std::optional<std::string> bundleID = std::nullopt) {
  return {.processName = std::move(processName), .pid = pid, .bundleID = std::move(bundleID),
          .name = std::move(name), .type = std::move(type)};
}

}  // namespace vorn::testing

namespace vorn {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the event's own
// namespace, not in testing.
inline void PrintTo(const DetectionEvent& event, std::ostream* os) { *os << testing::describe(event); }
}  // namespace vorn
