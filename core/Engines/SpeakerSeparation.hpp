#pragma once
// The result of separating speakers in audio: who speaks when, and one voice embedding per
// separated speaker. Plain values, safe to copy between threads.

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn {

// A voice embedding: a vector of 32-bit floats in the space of the engine that made it.
using Embedding = std::vector<float>;

// One stretch of speech of one separated speaker.
struct SpeakerSegment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::int64_t speakerIndex = 0;  // index of the speaker's embedding in the separation
  friend bool operator==(const SpeakerSegment&, const SpeakerSegment&) = default;
};

struct SpeakerSeparation {
  std::vector<SpeakerSegment> segments;
  std::vector<Embedding> embeddings;  // entry i: the embedding of speaker index i

  std::size_t speakerCount() const { return embeddings.size(); }

  friend bool operator==(const SpeakerSeparation&, const SpeakerSeparation&) = default;
};

// What kind of audio a separation is given: the system-audio track of a recording (the
// other participants, not the microphone) or an imported file in which every voice is
// mixed.
enum class SeparationTrackShape { recordedSystemTrack, importedFullMix };

inline std::string_view logTagValue(SeparationTrackShape shape) {
  return shape == SeparationTrackShape::recordedSystemTrack ? "recordedSystemTrack" : "importedFullMix";
}

// A closed range of integers, lowerBound to upperBound inclusive.
struct ClosedIntRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  friend bool operator==(const ClosedIntRange&, const ClosedIntRange&) = default;
};

}  // namespace vorn
