#pragma once
// Splitting one speaker of a transcript into one speaker per separated voice, when several
// people were recorded under one speaker (e.g. everyone else on the system-audio track).
// Every line of the speaker moves to the voice that overlaps it most; each new speaker is
// named after a known person when its voice matches a voiceprint confidently, or carries
// that person as a candidate when the match is only possible. Pure; any thread.

#include <optional>
#include <vector>

#include "Engines/SpeakerSeparation.hpp"
#include "Models/Transcript.hpp"
#include "Models/Voiceprint.hpp"

namespace vorn::SpeakerDiarization {

// A copy of `transcript` in which the speaker `speakerID` is replaced by one new speaker
// per voice that received a line (after the other speakers, by voice index), every line of
// the old speaker moved to its voice. Unchanged when the separation has fewer than 2
// embeddings or no segments, when no speaker has `speakerID`, or when it has no lines.
Transcript split(const Transcript& transcript, const UUID& speakerID, const SpeakerSeparation& separation,
                 const std::vector<Voiceprint>& voiceprints);

// The one speaker that is not the user; none when there is no such speaker or several.
std::optional<Speaker> targetSpeaker(const Transcript& transcript);

}  // namespace vorn::SpeakerDiarization
