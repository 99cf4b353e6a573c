/*
 * Replaces one speaker of a transcript with the voices found in its audio. split() asks
 * SpeakerAssignment for the voice of each line of that speaker, creates a speaker the first time a
 * voice turns up and points the line at it, then rebuilds the speaker list. makeSpeaker() decides
 * the identity by comparing the voice's embedding with the voiceprints.
 */
#include "Engines/SpeakerDiarization.hpp"

#include <algorithm>
#include <map>

#include "Engines/SpeakerAssignment.hpp"
#include "Engines/VoiceprintMath.hpp"

namespace vorn::SpeakerDiarization {

namespace {

// The speaker for voice `index`: named after a voiceprint it matches confidently,
// anonymous with a candidate when the match is only possible, else anonymous.
Speaker makeSpeaker(std::int64_t index, const std::vector<Embedding>& embeddings,
                    const std::vector<Voiceprint>& voiceprints) {
  // The colour cycles through 1 to 4, so index 5 gives 5 % 4 + 1 = 2. The max keeps a negative
  // index from producing a colour below 1.
  Speaker anonymous{UUID::random(), Speaker::anonymousName(index), false, std::max<std::int64_t>(0, index) % 4 + 1,
                    index, std::nullopt, std::nullopt};
  bool hasEmbedding = index >= 0 && static_cast<std::size_t>(index) < embeddings.size();
  if (!hasEmbedding || voiceprints.empty()) return anonymous;
  auto match = VoiceprintMath::bestMatch(embeddings[static_cast<std::size_t>(index)], voiceprints);
  if (!match) return anonymous;
  if (match->similarity >= VoiceprintMath::autoRecognitionThreshold) {
    const Voiceprint& known = match->voiceprint;
    return Speaker{UUID::random(), known.name, false, known.colorIndex, index, known.id, std::nullopt};
  }
  if (match->similarity >= VoiceprintMath::recognitionThreshold) anonymous.candidateVoiceprintID = match->voiceprint.id;
  return anonymous;
}

}  // namespace

Transcript split(const Transcript& transcript, const UUID& speakerID, const SpeakerSeparation& separation,
                 const std::vector<Voiceprint>& voiceprints) {
  // The segment test also protects the unchecked use of the assignment result below.
  if (separation.embeddings.size() < 2 || separation.segments.empty()) return transcript;
  bool known = std::any_of(transcript.speakers.begin(), transcript.speakers.end(),
                           [&](const Speaker& s) { return s.id == speakerID; });
  if (!known) return transcript;

  std::vector<Utterance> utterances = transcript.utterances;
  std::map<std::int64_t, Speaker> byVoice;
  for (Utterance& utterance : utterances) {
    if (utterance.speakerID != speakerID) continue;
    // Never none here: the segments are not empty.
    auto assigned = SpeakerAssignment::assign(utterance.startMs, utterance.endMs, separation.segments);
    std::int64_t voice = assigned->speakerIndex;
    auto found = byVoice.find(voice);
    // Each speaker gets a random id, so it is made once per voice and reused; a second call would
    // scatter one voice's lines over several speakers.
    if (found == byVoice.end()) found = byVoice.emplace(voice, makeSpeaker(voice, separation.embeddings, voiceprints)).first;
    utterance.speakerID = found->second.id;
  }
  if (byVoice.empty()) return transcript;

  Transcript result;
  for (const Speaker& speaker : transcript.speakers) {
    if (speaker.id != speakerID) result.speakers.push_back(speaker);
  }
  // The map is ordered by voice index, which is each new speaker's speakerIndex.
  for (auto& [voice, speaker] : byVoice) result.speakers.push_back(std::move(speaker));
  result.utterances = std::move(utterances);
  return result;
}

std::optional<Speaker> targetSpeaker(const Transcript& transcript) {
  std::optional<Speaker> found;
  for (const Speaker& speaker : transcript.speakers) {
    if (speaker.isMe) continue;
    // A second speaker who is not the user makes the choice ambiguous, so none is returned.
    if (found) return std::nullopt;
    found = speaker;
  }
  return found;
}

}  // namespace vorn::SpeakerDiarization
