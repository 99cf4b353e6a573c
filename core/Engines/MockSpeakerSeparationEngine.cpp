/*
 * Simulates a speaker separation whose result depends on the speaker count alone. The file form
 * hands an empty sample vector to the sample form, which waits in steps, reports progress and then
 * builds the segments and embeddings.
 */
#include "Engines/MockSpeakerSeparationEngine.hpp"

#include <chrono>
#include <stdexcept>

#include "Infra/Concurrency/Sleep.hpp"

namespace vorn {

namespace {

constexpr std::size_t kDimension = 192;

Embedding basisVector(std::int64_t speaker) {
  Embedding embedding(kDimension, 0.0f);
  embedding[static_cast<std::size_t>(speaker) % kDimension] = 1.0f;
  return embedding;
}

}  // namespace

SpeakerSeparation MockSpeakerSeparationEngine::separateSamples(const std::vector<float>&, std::optional<int> numSpeakers,
                                                               const Progress& progress) {
  const int speakers = numSpeakers.value_or(2);
  // Tested before the first pause, so a bad count fails at once and the modulo below never divides
  // by zero.
  if (speakers < 1) throw std::invalid_argument("MockSpeakerSeparationEngine: numSpeakers must be at least 1");
  for (double fraction : {0.25, 0.5, 0.75, 1.0}) {
    sleepFor(std::chrono::milliseconds(300));
    if (progress) progress(fraction);
  }
  SpeakerSeparation separation;
  for (std::int64_t i = 0; i < 12; ++i) {
    // With 2 speakers, i = 3 gives 15000 to 19200 ms for speaker 1, then 800 ms of silence.
    separation.segments.push_back(SpeakerSegment{5000 * i, 5000 * i + 4200, i % speakers});
  }
  for (std::int64_t speaker = 0; speaker < speakers; ++speaker) separation.embeddings.push_back(basisVector(speaker));
  return separation;
}

SpeakerSeparation MockSpeakerSeparationEngine::separateAudio(const std::filesystem::path&, std::optional<int> numSpeakers,
                                                             const Progress& progress) {
  return separateSamples({}, numSpeakers, progress);
}

Embedding MockSpeakerSeparationEngine::embedding(const std::filesystem::path&) { return basisVector(0); }

}  // namespace vorn
