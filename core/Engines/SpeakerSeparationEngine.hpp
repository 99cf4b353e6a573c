#pragma once
// The contract of speaker separation and speaker embeddings. See CaptureEngine.hpp for
// how the engine contracts map to threads, tasks and cancellation.
//
// A conformer must provide embeddingSpace(), separateAudio(), the plain
// separateSamples() and embedding(); the shaped and region forms of separateSamples()
// forward to the plain one unless overridden, and unload() does nothing. A conformer that
// overrides one separateSamples() form and wants the others callable on its own type adds
// `using SpeakerSeparationEngine::separateSamples;`.
//
// Progress callbacks report the share done, 0 to 1, and may be called from any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Engines/SpeakerSeparation.hpp"

namespace vorn {

class SpeakerSeparationEngine {
 public:
  using Progress = std::function<void(double)>;

  virtual ~SpeakerSeparationEngine() = default;

  // The identifier of the model whose embeddings separate and embedding return; the
  // voiceprint library stores it as the space of its file.
  virtual std::string embeddingSpace() const = 0;

  // Separates the speakers of an audio file. `numSpeakers`: how many to find, or none to
  // let the engine decide. May throw.
  virtual SpeakerSeparation separateAudio(const std::filesystem::path& audio, std::optional<int> numSpeakers,
                                          const Progress& progress) = 0;
  // Separates the speakers of mono samples. May throw.
  virtual SpeakerSeparation separateSamples(const std::vector<float>& samples, std::optional<int> numSpeakers,
                                            const Progress& progress) = 0;
  // The same, told what kind of audio the samples are. Default: ignores `shape`.
  virtual SpeakerSeparation separateSamples(const std::vector<float>& samples, std::optional<int> numSpeakers,
                                            SeparationTrackShape shape, const Progress& progress) {
    (void)shape;
    return separateSamples(samples, numSpeakers, progress);
  }
  // The same, limited to regions of the samples. Default: ignores `regions`.
  virtual SpeakerSeparation separateSamples(const std::vector<float>& samples, std::optional<int> numSpeakers,
                                            SeparationTrackShape shape,
                                            const std::optional<std::vector<ClosedIntRange>>& regions,
                                            const Progress& progress) {
    (void)regions;
    return separateSamples(samples, numSpeakers, shape, progress);
  }

  // The speaker embedding of the one voice in an audio file (enrolment). May throw.
  virtual Embedding embedding(const std::filesystem::path& audio) = 0;

  // Releases loaded models. Default: does nothing.
  virtual void unload() {}
};

}  // namespace vorn
