#pragma once
// The text vorn-probe shows a person: each audio stream with the client it resolves to
// and the rule that named it, each power assertion with the source it came from, and,
// when asked, each known client's verdict with the reason for it.

#include <string>
#include <vector>

#include "Engines/Detection/MeetingClientProfile.hpp"
#include "Engines/Detection/MeetingProbeSnapshot.hpp"
#include "Platform/AudioProcessList.hpp"

namespace vorn::probe {

// "audio streams:" and one line per stream ("  none" when there are none): the
// identifier it resolves to, the client of `profiles` whose audio that is, and the rule.
std::string describeStreams(const std::vector<AudioStreamRecord>& streams,
                            const std::vector<MeetingClientProfile>& profiles);

// "power assertions:" and one line per assertion of the snapshot, with its source
// (`sources` in the same order; a missing one reads as "?").
std::string describeAssertions(const std::vector<MeetingProbeSnapshot::PowerAssertion>& assertions,
                               const std::vector<std::string>& sources);

// One client's verdict and why: "absent", "present" or "in a meeting", then what decided
// it (the audio criterion or the assertion that failed, or what made it a meeting).
struct Verdict {
  std::string verdict;
  std::string reason;
};
Verdict explainVerdict(const MeetingClientProfile& profile, const MeetingProbeSnapshot& snapshot);

// "verdicts:" and one line per profile.
std::string describeVerdicts(const std::vector<MeetingClientProfile>& profiles, const MeetingProbeSnapshot& snapshot);

// A text as a person can read it on a terminal, in double quotes: control characters and
// quotes escaped, so a program's name cannot move the cursor or fake a line.
std::string quoted(std::string_view text);

}  // namespace vorn::probe
