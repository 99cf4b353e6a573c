#pragma once
// A simulated speaker separation engine for demonstrations and tests. It ignores the audio
// and, after four pauses of 0.3 s on the continuous clock (each followed by a progress
// report of 0.25, 0.5, 0.75 and 1), returns 12 segments of 4.2 s every 5 s, segment i
// spoken by speaker i modulo the speaker count, with one basis-vector embedding of 192
// floats per speaker (a 1 at the speaker's index modulo 192). The speaker count is
// `numSpeakers`, 2 when none; a count below 1 throws std::invalid_argument.
// Cancelling the calling task during a pause ends the call with CancellationError.
//
// A plain value: any number of threads may call it at once.

#include "Engines/SpeakerSeparationEngine.hpp"

namespace vorn {

class MockSpeakerSeparationEngine final : public SpeakerSeparationEngine {
 public:
  using SpeakerSeparationEngine::separateSamples;

  static constexpr std::string_view space = "mock-basis";

  std::string embeddingSpace() const override { return std::string(space); }

  SpeakerSeparation separateSamples(const std::vector<float>& samples, std::optional<int> numSpeakers,
                                    const Progress& progress) override;
  // The same simulation; the file is not read.
  SpeakerSeparation separateAudio(const std::filesystem::path& audio, std::optional<int> numSpeakers,
                                  const Progress& progress) override;
  // The embedding of simulated speaker 0; the file is not read.
  Embedding embedding(const std::filesystem::path& audio) override;
};

}  // namespace vorn
