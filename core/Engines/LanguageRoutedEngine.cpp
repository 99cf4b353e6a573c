/*
 * Passes each transcription or prewarm call on to one of three engines, chosen by language. The
 * engine pointers are shared state behind a lock that is held only while they are copied or
 * swapped, never while an engine works. A caller's copy keeps its engine alive even if replace()
 * takes it out of its slot meanwhile. A null slot means no engine for that language: transcribe()
 * then throws, while prewarm() only logs.
 */
#include "Engines/LanguageRoutedEngine.hpp"

#include <array>
#include <utility>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Logging/VornLog.hpp"

namespace vorn {

// The message is localised once, at construction. The language is kept beside it so that a handler
// need not read it out of the text.
LanguageRoutedInferenceEngine::PackMissing::PackMissing(TranscriptionLanguage language)
    : std::runtime_error(VornCoreL10n::string(
          "The %@ language pack is not installed. Download it in Settings › Models.", {displayName(language)})),
      language(language) {}

LanguageRoutedInferenceEngine::LanguageRoutedInferenceEngine(std::shared_ptr<InferenceEngine> chinese,
                                                             std::shared_ptr<InferenceEngine> english,
                                                             std::shared_ptr<InferenceEngine> european)
    : chinese_(std::move(chinese)), english_(std::move(english)), european_(std::move(european)) {}

void LanguageRoutedInferenceEngine::replace(std::shared_ptr<InferenceEngine> chinese,
                                            std::shared_ptr<InferenceEngine> english,
                                            std::shared_ptr<InferenceEngine> european) {
  {
    std::lock_guard guard(lock_);
    // Swapping instead of assigning moves the old engines into the parameters, which outlive the
    // guard. All three change under one lock, so no reader sees a mix of old and new; a null
    // argument empties its slot.
    std::swap(chinese_, chinese);
    std::swap(english_, english);
    std::swap(european_, european);
  }
  // The engines taken out are released here, outside the lock: an engine's destructor
  // may take as long as it likes without holding up other routes.
}

// The answer can be outdated as soon as it returns, so a true result does not guarantee that a
// later transcribe() finds an engine.
bool LanguageRoutedInferenceEngine::hasAnyEngine() const {
  std::lock_guard guard(lock_);
  return chinese_ || english_ || european_;
}

// Returns an owning copy, which lets callers use the engine after the lock is released.
std::shared_ptr<InferenceEngine> LanguageRoutedInferenceEngine::slot(TranscriptionLanguage language) const {
  std::lock_guard guard(lock_);
  switch (language) {
    case TranscriptionLanguage::chineseMixed:
      return chinese_;
    case TranscriptionLanguage::english:
      return english_;
    case TranscriptionLanguage::european:
      return european_;
  }
  // Reached only with a value outside the enumerators; callers treat it like an empty slot.
  return nullptr;
}

Transcript LanguageRoutedInferenceEngine::transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                                                     const std::vector<Voiceprint>& voiceprints,
                                                     const std::string& context, const Progress& progress) {
  // `engine` holds its share until the call returns, so replace() during a long transcription
  // cannot destroy the engine in use.
  if (auto engine = slot(language)) return engine->transcribe(audio, language, voiceprints, context, progress);
  VornLog::asr.warning("pack.missing", {{"language", LogValue::tag(language)}});
  throw PackMissing(language);
}

void LanguageRoutedInferenceEngine::prewarm(TranscriptionLanguage language) {
  if (auto engine = slot(language)) {
    engine->prewarm(language);
    return;
  }
  // Warming up is optional, so a missing engine is no error here.
  VornLog::asr.notice("prewarm.skipped", {{"language", LogValue::tag(language)}});
}

// Works on a snapshot so that a slow unload does not block other routes. The engines stay in their
// slots, and any put in by replace() after the snapshot are not unloaded.
void LanguageRoutedInferenceEngine::unload() {
  std::array<std::shared_ptr<InferenceEngine>, 3> snapshot;
  {
    std::lock_guard guard(lock_);
    snapshot = {chinese_, english_, european_};
  }
  for (const auto& engine : snapshot) {
    if (engine) engine->unload();
  }
}

}  // namespace vorn
