#pragma once
// Arithmetic over speaker embeddings: cosine similarity, the best-matching voiceprint and
// the strength of that match, the weighted merge of two embeddings and the centroid of a
// voiceprint's samples. All arithmetic is in 32-bit floats, summing element products in
// index order. Pure; nothing here keeps state, logs or fails; any thread.

#include <optional>
#include <string_view>
#include <vector>

#include "Engines/SpeakerSeparation.hpp"
#include "Models/Voiceprint.hpp"

namespace vorn {

// The strength of a voiceprint match.
enum class RecognitionTier { confident, possible, none };

std::string_view logTagValue(RecognitionTier tier);

namespace VoiceprintMath {

// From here a match counts as possible (it sets a candidate person).
inline constexpr float recognitionThreshold = 0.35f;
// From here a match counts as confident and names a speaker by itself.
inline constexpr float autoRecognitionThreshold = 0.52f;

struct Match {
  Voiceprint voiceprint;
  float similarity = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// The cosine of the angle between `a` and `b`; 0 when either is empty, their lengths
// differ, or either has zero length.
float cosine(const Embedding& a, const Embedding& b);

// The voiceprint most similar to `query` with that similarity, whatever its strength
// (judge it with tier()). Among equal similarities the earliest in the list wins; a
// voiceprint whose embedding has another length has similarity 0. None when `query` or
// the list is empty.
std::optional<Match> bestMatch(const Embedding& query, const std::vector<Voiceprint>& voiceprints);

// confident from 0.52, possible from 0.35, none below (and for NaN).
RecognitionTier tier(float similarity);

// The weighted mean of two embeddings, scaled to unit length when it is not zero. When the
// lengths differ, `a` unchanged (or `b` when `a` is empty). When the weights do not add up
// to a positive total (sample counts read from a damaged file), `a` unchanged.
Embedding merge(const Embedding& a, long long weightA, const Embedding& b, long long weightB);

// The unit vector in the direction of the mean of the samples' embeddings: empty ones are
// dropped, the first remaining one sets the dimension and others of another length are
// skipped. None when no embedding remains or their sum is zero.
std::optional<Embedding> centroid(const std::vector<Voiceprint::Sample>& samples);

}  // namespace VoiceprintMath

}  // namespace vorn
