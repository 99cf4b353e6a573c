#pragma once
// A stand-in for the host application's transcription engine. It reads how long each track
// of a recorded audio folder is (the sealed segments' frame counts) and returns a fixed
// three-line conversation spread over that length: the microphone's lines for the user,
// the system track's for the other side. One line carries a misheard name ("jon") that
// the user corrects, another the same mishearing for the lexicon to replace. Reports
// progress as an engine does. Any thread; no state.

#include <filesystem>
#include <string>
#include <vector>

#include "Engines/InferenceEngine.hpp"

namespace vorn::e2e {

class SimulatedTranscriber final : public InferenceEngine {
 public:
  // The three lines, in order.
  static const std::vector<std::string>& script();
  // The index of the line the user corrects, and the correction.
  static constexpr std::size_t kCorrectedLine = 2;
  static std::string correction();
  // A word of the transcript that nothing else in the library holds.
  static constexpr const char* kSearchWord = "roadmap";

  using InferenceEngine::transcribe;
  Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                        const std::vector<Voiceprint>& voiceprints, const std::string& context,
                        const Progress& progress) override;

  // The length of one track of an audio folder in milliseconds, from its sealed segments.
  static std::int64_t trackMs(const std::filesystem::path& audio, const std::string& track);
};

}  // namespace vorn::e2e
