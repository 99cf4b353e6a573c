#pragma once
// What the import of a video needs from its media: the duration of its first audio track,
// and that track written out as an M4A file of its own. Nothing here is specific to
// video: any media file the platform opens will do. Both operations block; call them from
// a task, never the main thread. Nothing is shared between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace vorn {

class ExtractError : public std::runtime_error {
 public:
  enum class Kind {
    exportFailed,  // message: "cannot create export session", or what the export reported
    noAudioTrack,  // no audio track, or the file is no media file at all
  };
  static ExtractError exportFailed(const std::string& text) { return ExtractError(Kind::exportFailed, text); }
  static ExtractError noAudioTrack() { return ExtractError(Kind::noAudioTrack, "no audio track"); }

  Kind kind() const { return kind_; }
  // The text an `exportFailed` carries.
  std::string text() const { return what(); }

 private:
  ExtractError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind_;
};

namespace AudioTrackExtractor {

// The duration of the first audio track in whole milliseconds (truncated); none when the
// file holds no audio track, cannot be read, or states a duration that is not positive,
// finite and within 64 bits. Never throws.
std::optional<std::int64_t> audioDurationMs(const std::filesystem::path& file);

// Writes the audio of `source` to `destination` as an M4A file. Throws ExtractError:
// `noAudioTrack` for a file without audio (or no media file), `exportFailed` for every
// other failure, a cancellation of the calling work included (the export then stops at
// once). The caller chooses and clears `destination`.
void exportFrom(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace AudioTrackExtractor

}  // namespace vorn
