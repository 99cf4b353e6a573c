#pragma once
// Reading the format of a recorded audio file: how many sample frames it holds, at what
// sample rate, in how many channels. Covers the recorder's segment files (linear PCM in
// CAF, also one cut short by a crash whose data chunk still has the size -1 meaning "to
// the end of the file", and FLAC in CAF) and the common import formats. Code reads it
// through AudioFile::current(), which tests replace with a FakeAudioFile (see
// ScopedAudioFile). Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vorn {

struct AudioFileInfo {
  std::int64_t frameCount = 0;  // sample frames of the first audio stream
  double sampleRate = 0;        // frames per second; 0 when the file does not say
  std::int64_t channelCount = 0;

  // frameCount / sampleRate; none when the rate is 0 or the result is not finite.
  std::optional<double> seconds() const;

  friend bool operator==(const AudioFileInfo&, const AudioFileInfo&) = default;
};

class AudioFile {
 public:
  virtual ~AudioFile() = default;

  // The format of `file`; none when it cannot be opened or holds no audio stream. Never
  // throws. Reads the whole file when its header does not give the length.
  virtual std::optional<AudioFileInfo> info(const std::filesystem::path& file) const = 0;

  // The instance in force: the system's reader unless a test has put a fake in place.
  static const AudioFile& current();
  // The system's reader (FFmpeg's libavformat and libavcodec on Linux).
  static const AudioFile& system();

 private:
  friend class ScopedAudioFile;
  static void setCurrent(const AudioFile* reader);
};

// Puts an AudioFile in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read AudioFile::current().
class ScopedAudioFile {
 public:
  explicit ScopedAudioFile(const AudioFile& reader);
  ~ScopedAudioFile();
  ScopedAudioFile(const ScopedAudioFile&) = delete;
  ScopedAudioFile& operator=(const ScopedAudioFile&) = delete;

 private:
  const AudioFile* previous_;
};

}  // namespace vorn
