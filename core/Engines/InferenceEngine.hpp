#pragma once
// The contract of offline transcription, and its progress reports. See CaptureEngine.hpp
// for how the engine contracts map to threads, tasks and cancellation.
//
// A conformer provides transcribe() with all five arguments; the two shorter forms call
// it, and prewarm() and unload() do nothing unless overridden. A conformer that overrides
// transcribe() and wants the shorter forms callable on its own type adds
// `using InferenceEngine::transcribe;`.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Models/Transcript.hpp"
#include "Models/TranscriptionLanguage.hpp"
#include "Models/Voiceprint.hpp"

namespace vorn {

// A progress report of a transcription: the share of the work done, 0 to 1, and the
// user-facing name of the current stage. Stores show it as the meeting's processing state.
struct TranscriptionProgress {
  double fraction = 0;
  std::string stage;
  friend bool operator==(const TranscriptionProgress&, const TranscriptionProgress&) = default;
};

class InferenceEngine {
 public:
  // May be called any number of times, from any thread, while a transcription runs.
  using Progress = std::function<void(const TranscriptionProgress&)>;

  virtual ~InferenceEngine() = default;

  // Transcribes a recorded meeting's audio folder or one imported audio file with the
  // model of `language`. `voiceprints` are the known people, so the engine can name
  // speakers and link them; `context` is the recognition context of hot words ("" for
  // none). Throws on failure.
  virtual Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                                const std::vector<Voiceprint>& voiceprints, const std::string& context,
                                const Progress& progress) = 0;

  // transcribe() with the context "".
  Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                        const std::vector<Voiceprint>& voiceprints, const Progress& progress) {
    return transcribe(audio, language, voiceprints, std::string(), progress);
  }
  // transcribe() with no voiceprints and the context "".
  Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language, const Progress& progress) {
    return transcribe(audio, language, std::vector<Voiceprint>{}, std::string(), progress);
  }

  // Loads the language's model ahead of use. Default: does nothing.
  virtual void prewarm(TranscriptionLanguage language) { (void)language; }
  // Releases the loaded models. Default: does nothing.
  virtual void unload() {}
};

}  // namespace vorn
