/*
 * Supplies the wording that the import queue puts into a meeting's processing stage, a meeting's
 * failure reason or a refused file's reason. Each function looks its text up anew and keeps no
 * state. Those with a parameter hand it on as the argument for the placeholder in the key, so the
 * two must agree in number and type.
 */
#pragma once
// The user-facing texts of the import queue, localized at each call (the English text is
// the key in the core resource bundle).

#include <cstdint>
#include <string>

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn::ImportTexts {

inline std::string waitingInQueue() { return VornCoreL10n::string("Waiting in queue"); }
inline std::string waitingForRecording() { return VornCoreL10n::string("Waiting for current recording to finish"); }
inline std::string preparing() { return VornCoreL10n::string("Preparing…"); }
inline std::string unsupportedFormat(const std::string& extension) {
  // The key supplies the dot, so the extension comes without one: "txt" reads as ".txt".
  return VornCoreL10n::string("Unsupported format .%@ (supported: M4A/MP3/WAV/FLAC/AAC/AIFF/CAF · MP4/MOV/M4V)",
                              {extension});
}
inline std::string noAudioTrack() { return VornCoreL10n::string("This video has no audio track to transcribe"); }
inline std::string undecodable() { return VornCoreL10n::string("Can't decode this file — it may be damaged"); }
inline std::string interruptedAndGone() {
  return VornCoreL10n::string("Import was interrupted and the source file is gone — delete this item and import again");
}
inline std::string extractFailed(const std::string& text) {
  return VornCoreL10n::string("Couldn't extract audio from this video (%@)", {text});
}
inline std::string diskFull(std::int64_t neededMB) {
  // The 500 MB is fixed in the text; only the need is filled in, as a 64-bit number for %lld.
  return VornCoreL10n::string("Not enough disk space (needs %lld MB plus 500 MB headroom)", {neededMB});
}
inline std::string transcriptionFailed(const std::string& description) {
  return VornCoreL10n::string("Transcription failed: %@", {description});
}
inline std::string transcriptNotSaved() {
  return VornCoreL10n::string("Transcript couldn't be saved — free up disk space, then use Re-transcribe");
}

}  // namespace vorn::ImportTexts
