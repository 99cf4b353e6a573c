/*
 * Scores speaker embeddings against each other and combines them into new ones. bestMatch() runs
 * cosine() over the whole list and leaves the strength of the winner to tier(), whose result
 * logTagValue() turns into text. merge() and centroid() both end in normalizeInPlace(), but only
 * centroid() acts on its false result.
 */
#include "Engines/VoiceprintMath.hpp"

#include <cmath>

namespace vorn {

std::string_view logTagValue(RecognitionTier tier) {
  switch (tier) {
    case RecognitionTier::confident: return "confident";
    case RecognitionTier::possible: return "possible";
    case RecognitionTier::none: return "none";
  }
  return "none";
}

namespace VoiceprintMath {

namespace {

// Divides by the vector's length when that is positive; false when it is not.
bool normalizeInPlace(Embedding& vector) {
  float squares = 0;
  for (float x : vector) squares += x * x;
  // Negated so that a NaN sum is refused along with zero; the vector is then left unchanged.
  if (!(squares > 0)) return false;
  float length = std::sqrt(squares);
  for (float& x : vector) x /= length;
  return true;
}

}  // namespace

float cosine(const Embedding& a, const Embedding& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, squaresA = 0, squaresB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    squaresA += a[i] * a[i];
    squaresB += b[i] * b[i];
  }
  float product = squaresA * squaresB;
  // Catches a zero vector, and NaN too, before the division. For {3,4} and {4,3} the dot product
  // is 24 and the product 25 * 25 = 625, giving 24 / 25 = 0.96.
  if (!(product > 0)) return 0;
  return dot / std::sqrt(product);
}

std::optional<Match> bestMatch(const Embedding& query, const std::vector<Voiceprint>& voiceprints) {
  if (query.empty() || voiceprints.empty()) return std::nullopt;
  const Voiceprint* best = &voiceprints.front();
  float bestSimilarity = cosine(query, best->embedding);
  for (std::size_t i = 1; i < voiceprints.size(); ++i) {
    float similarity = cosine(query, voiceprints[i].embedding);
    if (similarity > bestSimilarity) {
      best = &voiceprints[i];
      bestSimilarity = similarity;
    }
  }
  // Match holds its own copy of the voiceprint, so the result stays valid after the list is gone.
  return Match{*best, bestSimilarity};
}

RecognitionTier tier(float similarity) {
  // The higher threshold has to be tested first: 0.60 passes both tests, while 0.40 fails this one
  // and is possible.
  if (similarity >= autoRecognitionThreshold) return RecognitionTier::confident;
  if (similarity >= recognitionThreshold) return RecognitionTier::possible;
  return RecognitionTier::none;
}

Embedding merge(const Embedding& a, long long weightA, const Embedding& b, long long weightB) {
  if (a.size() != b.size()) return a.empty() ? b : a;
  if (a.empty()) return {};
  // Sample counts come from the voiceprint file unchecked; a total that is not positive
  // would give a vector of NaN or infinities, which would then match nobody ever again.
  long long total = 0;
  if (__builtin_add_overflow(weightA, weightB, &total) || total <= 0) return a;
  const float wa = static_cast<float>(weightA), wb = static_cast<float>(weightB), wt = static_cast<float>(total);
  Embedding merged(a.size());
  // {1,0} with weight 3 and {0,1} with weight 1 give {0.75,0.25}, which scales to about
  // {0.95,0.32}.
  for (std::size_t i = 0; i < a.size(); ++i) merged[i] = (a[i] * wa + b[i] * wb) / wt;
  normalizeInPlace(merged);
  return merged;
}

std::optional<Embedding> centroid(const std::vector<Voiceprint::Sample>& samples) {
  std::optional<Embedding> sum;
  for (const Voiceprint::Sample& sample : samples) {
    if (sample.embedding.empty()) continue;
    if (!sum) sum.emplace(sample.embedding.size(), 0.0f);
    if (sample.embedding.size() != sum->size()) continue;
    for (std::size_t i = 0; i < sum->size(); ++i) (*sum)[i] += sample.embedding[i];
  }
  // The sum is never divided by the sample count, since scaling to unit length cancels that
  // factor.
  if (!sum || !normalizeInPlace(*sum)) return std::nullopt;
  return sum;
}

}  // namespace VoiceprintMath

}  // namespace vorn
