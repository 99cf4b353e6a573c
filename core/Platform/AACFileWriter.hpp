#pragma once
// Writing AAC audio in an MPEG-4 file (M4A): the form of a meeting's listening file.
// Samples arrive as planar 32-bit floats, one plane per channel, at the file's rate; the
// encoder's priming and padding are recorded in the container, so a reader finds exactly
// the frames that were written. Code creates files through AACFileWriter::current(),
// which tests replace with a FakeAACFileWriter (see ScopedAACFileWriter).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace vorn {

struct AACSettings {
  double sampleRate = 48000;
  int channelCount = 2;
  std::int64_t bitRate = 128000;
  friend bool operator==(const AACSettings&, const AACSettings&) = default;
};

// A file that cannot be created, encoded or finished. The message names the step and the
// file.
class AudioWriteError : public std::runtime_error {
 public:
  AudioWriteError(const std::string& step, const std::filesystem::path& file);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One file being written. Used by one thread at a time. Destroying it without close()
// abandons the file: what is on disk then is no complete file.
class WritableAACFile {
 public:
  virtual ~WritableAACFile() = default;
  // Encodes `frames` frames: planes[c] holds channel c's samples. Throws AudioWriteError.
  virtual void write(const float* const* planes, std::int64_t frames) = 0;
  // Encodes what is held back and finishes the file. Throws AudioWriteError.
  virtual void close() = 0;
};

class AACFileWriter {
 public:
  virtual ~AACFileWriter() = default;

  // Creates (or replaces) `file`, private to the user (kPrivateFileMode). Throws
  // AudioWriteError when no encoder or container can be set up for `settings` or the file
  // cannot be created. Any thread.
  virtual std::unique_ptr<WritableAACFile> create(const std::filesystem::path& file,
                                                  const AACSettings& settings) const = 0;

  // The instance in force: the system's writer unless a test has put a fake in place.
  static const AACFileWriter& current();
  // The system's writer (FFmpeg's native AAC encoder and MP4 muxer on Linux).
  static const AACFileWriter& system();

 private:
  friend class ScopedAACFileWriter;
  static void setCurrent(const AACFileWriter* writer);
};

// Puts an AACFileWriter in force for its lifetime, restoring the previous one after.
// Tests only; make it before the threads that write start and end it after they end.
class ScopedAACFileWriter {
 public:
  explicit ScopedAACFileWriter(const AACFileWriter& writer);
  ~ScopedAACFileWriter();
  ScopedAACFileWriter(const ScopedAACFileWriter&) = delete;
  ScopedAACFileWriter& operator=(const ScopedAACFileWriter&) = delete;

 private:
  const AACFileWriter* previous_;
};

}  // namespace vorn
