#include "Engines/LanguageMismatch.hpp"

namespace vorn::LanguageMismatchPolicy {

namespace {

// Wide enough for the difference of any two 64-bit times and for the sum of any number
// of such differences a transcript could hold.
using Wide = __int128;

// The content's duration, the part of it tagged "en", and its confidence weighted by
// duration (not yet divided), in one pass.
struct ContentSums {
  Wide total = 0;
  Wide english = 0;
  double weightedConfidence = 0;
};

ContentSums contentSums(const Transcript& transcript) {
  ContentSums sums;
  for (const Utterance& utterance : transcript.utterances) {
    if (!utterance.isContent()) continue;
    const Wide duration = Wide{utterance.endMs} - Wide{utterance.startMs};
    sums.total += duration;
    if (utterance.lang == "en") sums.english += duration;
    sums.weightedConfidence += utterance.asrConfidence * static_cast<double>(duration);
  }
  return sums;
}

}  // namespace

std::optional<double> englishShare(const Transcript& transcript) {
  const ContentSums sums = contentSums(transcript);
  if (sums.total <= 0) return std::nullopt;
  return static_cast<double>(sums.english) / static_cast<double>(sums.total);
}

std::optional<double> weightedConfidence(const Transcript& transcript) {
  const ContentSums sums = contentSums(transcript);
  if (sums.total <= 0) return std::nullopt;
  return sums.weightedConfidence / static_cast<double>(sums.total);
}

std::optional<double> metric(const Transcript& transcript, TranscriptionLanguage language) {
  switch (language) {
    case TranscriptionLanguage::chineseMixed:
      return englishShare(transcript);
    case TranscriptionLanguage::english:
      return weightedConfidence(transcript);
    case TranscriptionLanguage::european:
      return std::nullopt;
  }
  return std::nullopt;
}

bool shouldPrompt(const Transcript& transcript, TranscriptionLanguage language) {
  if (contentSums(transcript).total < minContentDurationMs) return false;
  switch (language) {
    case TranscriptionLanguage::chineseMixed: {
      auto share = englishShare(transcript);
      return share && *share > englishShareThreshold;
    }
    case TranscriptionLanguage::english: {
      auto confidence = weightedConfidence(transcript);
      return confidence && *confidence < confidenceThreshold;
    }
    case TranscriptionLanguage::european:
      return false;
  }
  return false;
}

}  // namespace vorn::LanguageMismatchPolicy
