#pragma once
// Writes one meeting to a file the user chose: Markdown or plain text (laid out by
// ExportRenderer), or audio (a byte copy of the meeting's listening file "playback.m4a",
// mixed first through the shared mixdown gate when it does not exist yet). The engine
// chooses no names or folders, keeps no state and logs nothing; several exports may run
// at once.
//
// A failed export leaves the destination as it was: text is written atomically, and audio
// is copied into a temporary file beside the destination, synced and renamed over it.
// A new export file takes the user's umask (kSharedFileMode): unlike the library it comes
// from, it is the user's to share.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Infra/Concurrency/Task.hpp"
#include "Models/ExportOptions.hpp"
#include "Models/Meeting.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"

namespace vorn {

class ExportEngine {
 public:
  // The engine's own failure. what() is the localized text the user sees.
  class ExportError : public std::runtime_error {
   public:
    enum class Kind {
      noAudio,  // "This meeting has no exportable audio (demo data or audio already cleaned up)"
    };
    explicit ExportError(Kind kind);
    Kind kind() const { return kind_; }
    friend bool operator==(const ExportError& a, const ExportError& b) { return a.kind_ == b.kind_; }

   private:
    Kind kind_;
  };

  ExportEngine() = default;

  // Writes `meeting` in `options.format` to `destination`, replacing a file there, on a
  // task of its own (value() waits and rethrows). Throws ExportError::noAudio for an audio
  // export of a meeting without a session path, the mixdown's errors unchanged, and the
  // file system's errors (std::filesystem::filesystem_error) for a write or copy that
  // fails. Dropping the handle waits for the export.
  [[nodiscard]] Task<void> exportMeeting(Meeting meeting, std::optional<Transcript> transcript,
                                         std::optional<SummaryDoc> doc, std::vector<ActionItem> actionItems,
                                         ExportOptions options, std::filesystem::path destination) const;

  // The same, blocking on the calling thread (never the main thread).
  static void write(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                    const std::vector<ActionItem>& actionItems, const ExportOptions& options,
                    const std::filesystem::path& destination);
};

}  // namespace vorn
