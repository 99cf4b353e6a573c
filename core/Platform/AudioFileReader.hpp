#pragma once
// Reading the samples of an audio file: recorded segments (linear PCM in CAF, also one cut
// short by a crash, FLAC in CAF), listening files and imports (WAV, M4A, MP3, ...). An open
// file hands out 32-bit float frames, interleaved, at the file's own sample rate and
// channel count; 16-bit sources come out as sample / 32768, exactly. Code opens files
// through AudioFileReader::current(), which tests replace with a FakeAudioFileReader (see
// ScopedAudioFileReader).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn {

// The samples an open file hands out: float frames at this rate with this many channels.
struct AudioProcessingFormat {
  double sampleRate = 0;
  int channelCount = 0;
  friend bool operator==(const AudioProcessingFormat&, const AudioProcessingFormat&) = default;
};

// A file that cannot be opened as audio, or whose samples cannot be decoded. The message
// names the step and the file.
class AudioFileError : public std::runtime_error {
 public:
  AudioFileError(const std::string& step, const std::filesystem::path& file);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One audio file open for reading. Used by one thread at a time.
class ReadableAudioFile {
 public:
  virtual ~ReadableAudioFile() = default;

  virtual AudioProcessingFormat processingFormat() const = 0;
  // The frames the file holds: exactly as many as reading from 0 to the end returns.
  // Known when the file is opened.
  virtual std::int64_t length() const = 0;
  // The frame the next read starts at.
  virtual std::int64_t framePosition() const = 0;
  // Moves the read position to `frame` (clamped to 0 ... length), sample-accurately.
  virtual void setFramePosition(std::int64_t frame) = 0;
  // Reads up to `maxFrames` frames into `interleaved` (room for maxFrames × channels
  // floats); returns how many, 0 at the end. Throws AudioFileError when the data cannot be
  // decoded; the position is then undefined.
  virtual std::int64_t read(float* interleaved, std::int64_t maxFrames) = 0;
};

class AudioFileReader {
 public:
  virtual ~AudioFileReader() = default;

  // Opens `file`; throws AudioFileError when it is missing, unreadable or holds no audio.
  // Any thread.
  virtual std::unique_ptr<ReadableAudioFile> open(const std::filesystem::path& file) const = 0;

  // The instance in force: the system's reader unless a test has put a fake in place.
  static const AudioFileReader& current();
  // The system's reader (FFmpeg on Linux).
  static const AudioFileReader& system();

 private:
  friend class ScopedAudioFileReader;
  static void setCurrent(const AudioFileReader* reader);
};

// Puts an AudioFileReader in force for its lifetime, restoring the previous one after.
// Tests only; make it before the threads that read start and end it after they end.
class ScopedAudioFileReader {
 public:
  explicit ScopedAudioFileReader(const AudioFileReader& reader);
  ~ScopedAudioFileReader();
  ScopedAudioFileReader(const ScopedAudioFileReader&) = delete;
  ScopedAudioFileReader& operator=(const ScopedAudioFileReader&) = delete;

 private:
  const AudioFileReader* previous_;
};

}  // namespace vorn
