/*
 * Builds each text on demand and returns it by value, keeping no state, so the functions can be
 * called in any order. Texts with a variable part take it as a parameter and pass it as the
 * argument for the %@ in their key; errorDescription turns a caught exception into a string that
 * fits such a parameter.
 */
#pragma once
// The user-facing texts of the recording store, localized at each call (the English text
// is the key in the core resource bundle).

#include <exception>
#include <string>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn::RecordingTexts {

// The user-facing description of what an engine threw: its what(), which the engines
// localize.
inline std::string errorDescription(const std::exception_ptr& error) {
  try {
    // The type behind an exception_ptr can only be reached by throwing it again. The pointer must
    // not be null: rethrowing a null one is undefined behaviour, not a case the handlers below
    // catch.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Reached for thrown values not derived from std::exception, such as an int, which carry no
    // what().
    return VornCoreL10n::string("Unknown error");
  }
}

inline std::string permissionDenied() {
  // The adjacent literals join into one key, so a change to either piece, even a space, needs the
  // same change in the bundle.
  return VornCoreL10n::string(
      "Vorn records your voice through the microphone, but access was denied. Enable it in System Settings › "
      "Privacy & Security › Microphone, then start again.");
}
inline std::string couldNotStart(const std::string& description) {
  return VornCoreL10n::string("Recording couldn't start: %@", {description});
}
inline std::string couldNotStartTitle() { return VornCoreL10n::string("Recording couldn't start"); }
inline std::string waitingForRecording() { return VornCoreL10n::string("Waiting for current recording to finish"); }
inline std::string waitingInQueue() { return VornCoreL10n::string("Waiting in queue"); }
inline std::string noAudioSaved() { return VornCoreL10n::string("Recording capture failed — no audio was saved"); }
inline std::string transcriptNotSaved() {
  return VornCoreL10n::string("Transcript couldn't be saved — free up disk space, then use Re-transcribe");
}
inline std::string transcriptionFailed(const std::string& description) {
  return VornCoreL10n::string("Transcription failed: %@", {description});
}
inline std::string transcriptionComplete() { return VornCoreL10n::string("Transcription complete"); }
// With the name "Standup", the English text reads "Standup detected".
inline std::string meetingDetected(const std::string& name) { return VornCoreL10n::string("%@ detected", {name}); }
inline std::string meetingDetectedBody() { return VornCoreL10n::string("Open Vorn to start recording this meeting"); }
inline std::string meetingEnded(const std::string& name) { return VornCoreL10n::string("%@ ended", {name}); }
inline std::string meetingEndedBody() {
  return VornCoreL10n::string("Recording stopped and saved — transcribing now");
}

}  // namespace vorn::RecordingTexts
