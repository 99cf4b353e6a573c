#pragma once
// The one InferenceEngine the application's stores hold: it forwards each transcription
// to the engine installed for the meeting's language, or fails with PackMissing when that
// language has none. The host fills the three slots with replace() as model packs get
// installed; the router starts empty and never falls back from one language to another.
//
// Thread: any. The lock guards the three slots only and is held just long enough to copy
// or replace them, never while an engine works: a call keeps the engine it started with
// even when its slot is replaced meanwhile, and a long transcription blocks neither
// replace() nor other routes. Calls to one engine are not serialised here; engines must
// accept concurrent calls themselves. An engine taken out of its slot is not unloaded
// by the router: whoever replaces it decides that.

#include <memory>
#include <mutex>
#include <stdexcept>

#include "Engines/InferenceEngine.hpp"

namespace vorn {

class LanguageRoutedInferenceEngine final : public InferenceEngine {
 public:
  // No engine is installed for `language`. what() is the localized "The %@ language pack
  // is not installed. Download it in Settings › Models." with the language's display name,
  // in the locale in force when it was thrown: the text the user sees.
  class PackMissing : public std::runtime_error {
   public:
    explicit PackMissing(TranscriptionLanguage language);
    TranscriptionLanguage language;
  };

  explicit LanguageRoutedInferenceEngine(std::shared_ptr<InferenceEngine> chinese = nullptr,
                                         std::shared_ptr<InferenceEngine> english = nullptr,
                                         std::shared_ptr<InferenceEngine> european = nullptr);

  // Overwrites all three slots at once; a null argument empties its slot.
  void replace(std::shared_ptr<InferenceEngine> chinese, std::shared_ptr<InferenceEngine> english,
               std::shared_ptr<InferenceEngine> european);
  // Whether at least one slot holds an engine.
  bool hasAnyEngine() const;

  using InferenceEngine::transcribe;
  // Hands all five arguments unchanged to the engine of `language` and gives back its
  // transcript or its error. Without an engine: logs "pack.missing" and throws PackMissing.
  Transcript transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                        const std::vector<Voiceprint>& voiceprints, const std::string& context,
                        const Progress& progress) override;
  // Prewarms the engine of `language`; without one, only logs "prewarm.skipped".
  void prewarm(TranscriptionLanguage language) override;
  // Unloads the engines installed when the call begins, chinese, english, european, each
  // after the previous one has finished.
  void unload() override;

 private:
  std::shared_ptr<InferenceEngine> slot(TranscriptionLanguage language) const;

  mutable std::mutex lock_;
  std::shared_ptr<InferenceEngine> chinese_;
  std::shared_ptr<InferenceEngine> english_;
  std::shared_ptr<InferenceEngine> european_;
};

}  // namespace vorn
