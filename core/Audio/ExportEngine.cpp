#include "Audio/ExportEngine.hpp"

#include <exception>

#include "Audio/NormalPath.hpp"
#include "Audio/PlaybackMixdown.hpp"
#include "Engines/Export/ExportRenderer.hpp"
#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/SessionPlace.hpp"
#include "Infra/UUID.hpp"
#include "Infra/VornPaths.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

namespace {

std::string describe(ExportEngine::ExportError::Kind kind) {
  switch (kind) {
    case ExportEngine::ExportError::Kind::noAudio:
      return VornCoreL10n::string("This meeting has no exportable audio (demo data or audio already cleaned up)");
  }
  return {};
}

// Copies the listening file so that the destination only ever holds the old file or the
// whole new one: a copy that fails part-way (a full disk) must not cost the user the file
// that was there before. An export is the user's to share: it takes their umask, not the
// private mode of the listening file.
void copyReplacing(const std::filesystem::path& source, const std::filesystem::path& destination) {
  FileIO& io = FileIO::current();
  std::filesystem::path temporary = destination;
  temporary += ".partial-" + UUID::random().uuidString();
  try {
    io.copy(source, temporary, kSharedFileMode);
    io.rename(temporary, destination);
  } catch (...) {
    try {
      io.remove(temporary);
    } catch (const std::exception&) {
      // The copy's own error is the one worth reporting.
    }
    throw;
  }
}

}  // namespace

ExportEngine::ExportError::ExportError(Kind kind) : std::runtime_error(describe(kind)), kind_(kind) {}

void ExportEngine::write(const Meeting& meeting, const Transcript* transcript, const SummaryDoc* doc,
                         const std::vector<ActionItem>& actionItems, const ExportOptions& options,
                         const std::filesystem::path& givenDestination) {
  const std::filesystem::path destination = normalPath(givenDestination);
  switch (options.format) {
    case ExportFormat::markdown:
      FileIO::current().replaceAtomically(destination, ExportRenderer::markdown(meeting, transcript, doc, actionItems, options),
                                          kSharedFileMode);
      return;
    case ExportFormat::txt:
      FileIO::current().replaceAtomically(destination, ExportRenderer::plainText(meeting, transcript, doc, actionItems, options),
                                          kSharedFileMode);
      return;
    case ExportFormat::audio: {
      if (!meeting.sessionPath) throw ExportError(ExportError::Kind::noAudio);
      // The application's library: a folder it took with it when it moved is at its place.
      const std::filesystem::path listening = PlaybackMixdown::ensurePlaybackFileSerialized(
          SessionPlace::resolve(*meeting.sessionPath, VornPaths::sessionsRoot()));
      copyReplacing(listening, destination);
      return;
    }
  }
}

Task<void> ExportEngine::exportMeeting(Meeting meeting, std::optional<Transcript> transcript,
                                       std::optional<SummaryDoc> doc, std::vector<ActionItem> actionItems,
                                       ExportOptions options, std::filesystem::path destination) const {
  return Task<void>([meeting = std::move(meeting), transcript = std::move(transcript), doc = std::move(doc),
                     actionItems = std::move(actionItems), options, destination = std::move(destination)] {
    write(meeting, transcript ? &*transcript : nullptr, doc ? &*doc : nullptr, actionItems, options, destination);
  });
}

}  // namespace vorn
