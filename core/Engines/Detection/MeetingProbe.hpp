#pragma once
// Takes a MeetingProbeSnapshot from the running system, through the platform's audio
// process list, power assertions, window server and running applications (each replaced
// by a fake in tests). Stateless; every operation may run on any thread, concurrently,
// and none fails: a query that fails gives an empty list or an absent value, and nothing
// is logged or retried (the next poll asks again).
//
// On Linux only the audio processes have a source; assertions and windows are empty and
// there is no screen.

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Engines/Detection/MeetingProbeSnapshot.hpp"

namespace vorn::MeetingProbe {

// The four assertion types detection looks at.
const std::unordered_set<std::string>& interestingAssertionTypes();

// A whole snapshot: audio processes, assertions, windows, then the screen; the
// attributions are stored as given (absent stays absent, empty stays empty).
MeetingProbeSnapshot capture(std::optional<std::vector<std::string>> screenCaptureAttributions);

// Every process record with a pid and a non-empty identifier, in the system's order; a
// flag that could not be read is false.
std::vector<MeetingProbeSnapshot::AudioProcess> captureAudioProcesses();

// The assertions of the four types of interest, entry by entry; an entry that is not a
// pid with a list is skipped whole, an assertion without a type text is skipped, a
// missing process name or assertion name reads as "". The holder's identifier is looked
// up once per entry, and only for an entry with an assertion of interest.
std::vector<MeetingProbeSnapshot::PowerAssertion> captureAssertions();

// The on-screen windows with a numeric owner; a missing layer or size reads as 0.
std::vector<MeetingProbeSnapshot::Window> captureWindows();

}  // namespace vorn::MeetingProbe
