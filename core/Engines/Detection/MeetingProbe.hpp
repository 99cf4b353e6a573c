#pragma once
// Takes a MeetingProbeSnapshot from the running system, through the platform's audio
// process list, power assertions, window server and running applications (each replaced
// by a fake in tests). Stateless; every operation may run on any thread, concurrently,
// and none fails: a query that fails gives an empty list or an absent value, and nothing
// is logged or retried (the next poll asks again).
//
// On Linux the audio processes come from the sound server and the assertions from the
// desktop's idle and sleep inhibitors; windows are empty and there is no screen.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Engines/Detection/MeetingProbeSnapshot.hpp"

namespace vorn::MeetingProbe {

// The four assertion types detection looks at.
const std::unordered_set<std::string>& interestingAssertionTypes();

// A whole snapshot: audio processes, assertions, windows, then the screen; the
// attributions are stored as given (absent stays absent, empty stays empty). When
// `assertionSources` is given it receives the source of each listed assertion, in the
// same order (for people checking what their desktop reports).
MeetingProbeSnapshot capture(std::optional<std::vector<std::string>> screenCaptureAttributions,
                             std::vector<std::string>* assertionSources = nullptr);

// Every process record with a pid and a non-empty identifier, in the system's order; a
// flag that could not be read is false.
std::vector<MeetingProbeSnapshot::AudioProcess> captureAudioProcesses();

// The assertions of the four types of interest, in the platform's order; an assertion
// without a type is skipped, a missing process name or assertion name reads as "" and a
// missing pid as 0. The holder's identifier comes from its pid, looked up once per pid
// and only for a holder with an assertion of interest; a holder without a pid is known by
// its process name (none when that is empty or names no known application). `sources`,
// when given, receives each listed assertion's source.
std::vector<MeetingProbeSnapshot::PowerAssertion> captureAssertions(std::vector<std::string>* sources = nullptr);

// The on-screen windows with a numeric owner; a missing layer or size reads as 0.
std::vector<MeetingProbeSnapshot::Window> captureWindows();

}  // namespace vorn::MeetingProbe
