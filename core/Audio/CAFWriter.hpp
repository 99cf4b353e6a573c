#pragma once
// One segment file of a recording: a CAF file of mono 16-bit little-endian linear PCM,
// streamed to disk while it grows. The 68-byte header's data chunk says "to the end of the
// file" (size -1) until finalize() patches the real size, so the file is a valid CAF file
// at every moment and a recording cut short by a crash stays readable.
//
// Writes go through FileIO::current(). Used by one thread (the segment writer that owns it).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "Platform/FileIO.hpp"

namespace vorn {

class CAFWriter {
 public:
  static constexpr std::uint64_t kHeaderBytes = 68;
  static constexpr std::uint64_t kDataSizeOffset = 56;

  class CAFError : public std::runtime_error {
   public:
    explicit CAFError(const std::filesystem::path& path)
        : std::runtime_error("cannot create segment file: " + path.string()), path_(path) {}
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_;
  };

  // The 68 header bytes for `sampleRate`, the data size still -1.
  static std::string header(double sampleRate);

  // Creates (or empties) the file and writes the header. Throws CAFError when the file
  // cannot be opened, and the file layer's error when the header cannot be written (an
  // empty or short file is left).
  CAFWriter(std::filesystem::path url, double sampleRate);
  // An unfinalized writer releases its file as it is: valid, its data running to the end.
  ~CAFWriter() = default;
  CAFWriter(const CAFWriter&) = delete;
  CAFWriter& operator=(const CAFWriter&) = delete;

  // Appends `frames` samples at the end of the file. A write that fails part-way is cut
  // back so the file ends on the last whole sample written before it (later samples would
  // otherwise be shifted by the stray bytes); the error is then thrown. When even the cut
  // fails, the next append makes it first.
  void append(const std::int16_t* samples, std::int64_t frames);

  // Hands what was appended to the drive (a plain flush). A failure is ignored: it only
  // widens what a crash could take, and the seal's sync reports its own.
  void flush();

  // Patches the data size, syncs the file to stable storage and closes it; returns the
  // frames written. Each step is done once: after a failure (thrown), calling again does
  // only the steps still missing.
  std::int64_t finalize();

  std::int64_t framesWritten() const { return framesWritten_; }
  bool isFinalized() const { return closed_; }
  const std::filesystem::path& url() const { return url_; }

 private:
  std::filesystem::path url_;
  std::unique_ptr<WritableFile> handle_;
  std::int64_t framesWritten_ = 0;
  bool needsCut_ = false;
  bool sizePatched_ = false;
  bool synced_ = false;
  bool closed_ = false;
};

}  // namespace vorn
