#include "Engines/LanguageMismatch.hpp"

namespace vorn::LanguageMismatchPolicy {

namespace {

// Wide enough for the difference of any two 64-bit times and for the sum of any number
// of such differences a transcript could hold.
using Wide = __int128;

Wide duration(const Utterance& utterance) { return Wide{utterance.endMs} - Wide{utterance.startMs}; }

Wide contentDuration(const Transcript& transcript) {
  Wide total = 0;
  for (const Utterance& utterance : transcript.utterances) {
    if (utterance.isContent()) total += duration(utterance);
  }
  return total;
}

}  // namespace

std::optional<double> englishShare(const Transcript& transcript) {
  Wide total = 0;
  Wide english = 0;
  for (const Utterance& utterance : transcript.utterances) {
    if (!utterance.isContent()) continue;
    total += duration(utterance);
    if (utterance.lang == "en") english += duration(utterance);
  }
  if (total <= 0) return std::nullopt;
  return static_cast<double>(english) / static_cast<double>(total);
}

std::optional<double> weightedConfidence(const Transcript& transcript) {
  Wide total = 0;
  double weighted = 0;
  for (const Utterance& utterance : transcript.utterances) {
    if (!utterance.isContent()) continue;
    total += duration(utterance);
    weighted += utterance.asrConfidence * static_cast<double>(duration(utterance));
  }
  if (total <= 0) return std::nullopt;
  return weighted / static_cast<double>(total);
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
  if (contentDuration(transcript) < minContentDurationMs) return false;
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
