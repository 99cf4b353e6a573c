#pragma once
// Media files (video or audio) as assets: the duration of their first audio track, and
// that track written out as an audio file of its own (M4A). Code reads them through
// MediaAssets::current(), which tests replace with a FakeMediaAssets (see
// ScopedMediaAssets). Safe to call from any thread; nothing is shared between calls.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace vorn {

// Why an export did not produce its file. The message is the description a log needs.
class MediaExportError : public std::runtime_error {
 public:
  enum class Kind {
    noAudioTrack,         // not a media file, or one without an audio track
    cannotCreateSession,  // no container or encoder could be set up for the output
    failed,               // reading, encoding or writing failed, or the export was cancelled
  };
  MediaExportError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class MediaAssets {
 public:
  virtual ~MediaAssets() = default;

  // The duration in seconds that the file states for its first audio track (the
  // container's, when the track states none); none when the file cannot be opened, holds
  // no audio track or states no duration. Never throws.
  virtual std::optional<double> firstAudioTrackSeconds(const std::filesystem::path& file) const = 0;

  // Writes the first audio track of `source` to `destination` as an M4A file: the packets
  // as they are when the track is AAC already, else encoded as AAC. `destination` is
  // replaced, private to the user (kPrivateFileMode). A stop requested on `cancellation` aborts the export (its reads and writes
  // are interrupted too), which then throws `failed`. Throws MediaExportError; a failed
  // export leaves what it wrote for the caller to remove.
  virtual void exportAudioM4A(const std::filesystem::path& source, const std::filesystem::path& destination,
                              std::stop_token cancellation) const = 0;

  // The instance in force: the system's unless a test has put a fake in place.
  static const MediaAssets& current();
  // The system's (FFmpeg on Linux).
  static const MediaAssets& system();

 private:
  friend class ScopedMediaAssets;
  static void setCurrent(const MediaAssets* assets);
};

// Puts a MediaAssets in force for its lifetime, restoring the previous one after. Tests
// only; make it before the threads that use it start and end it after they end.
class ScopedMediaAssets {
 public:
  explicit ScopedMediaAssets(const MediaAssets& assets);
  ~ScopedMediaAssets();
  ScopedMediaAssets(const ScopedMediaAssets&) = delete;
  ScopedMediaAssets& operator=(const ScopedMediaAssets&) = delete;

 private:
  const MediaAssets* previous_;
};

}  // namespace vorn
