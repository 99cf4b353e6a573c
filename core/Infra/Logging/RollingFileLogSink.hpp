#pragma once
// Persisted log events as JSON lines in one folder, in at most two files: the current
// "vorn.jsonl" and the previous "vorn.1.jsonl". The file opens on the first write and is
// appended to across runs; before a line would take it past the size limit it becomes the
// previous file and a new one starts. A line is never split: one longer than the limit is
// written whole into an empty file. The folder and both files are private to the user
// (kPrivateFolderMode, kPrivateFileMode); a folder an earlier build left open to others
// is made private (makePrivate) when the file opens.
//
// Any failure (folder, file, write) puts the sink into a degraded mode in which lines are
// dropped silently until purge(). Nothing here throws or reports a failure.
//
// Thread-safe: write, close and purge serialise on the sink's own lock; lines are
// formatted before it is taken. sizeOnDisk() takes no lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "Infra/Logging/LogEvent.hpp"
#include "Platform/FileIO.hpp"

namespace vorn {

class RollingFileLogSink {
 public:
  static constexpr std::string_view currentFileName = "vorn.jsonl";
  static constexpr std::string_view rotatedFileName = "vorn.1.jsonl";
  static constexpr std::int64_t defaultMaxBytes = 10 * 1024 * 1024;
  static constexpr std::int64_t minimumMaxBytes = 1024;

  // Touches nothing on disk. A limit below 1024 becomes 1024.
  RollingFileLogSink(std::filesystem::path directory, std::int64_t maxBytes);
  ~RollingFileLogSink();
  RollingFileLogSink(const RollingFileLogSink&) = delete;
  RollingFileLogSink& operator=(const RollingFileLogSink&) = delete;

  void write(const LogEvent& event);
  // Appends one already formatted line (without its line feed).
  void writeLine(std::string_view jsonLine);
  // Closes the current file; the next write reopens it and appends. Degraded stays degraded.
  void close();
  // Closes, deletes both files (failures ignored) and leaves degraded mode.
  void purge();
  // The bytes of both files together; a missing or unreadable file counts 0.
  std::int64_t sizeOnDisk() const;

  const std::filesystem::path& directory() const { return directory_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  std::filesystem::path currentURL() const;
  std::filesystem::path rotatedURL() const;
  // Whether a failure has made the sink drop lines.
  bool isDegraded() const;

 private:
  WritableFile* openLocked();
  void appendLocked(WritableFile& file, std::string_view bytes);
  void rotateLocked();
  void closeLocked();

  const std::filesystem::path directory_;
  const std::int64_t maxBytes_;
  mutable std::mutex lock_;
  std::unique_ptr<WritableFile> handle_;
  std::int64_t bytesWritten_ = 0;
  bool degraded_ = false;
};

}  // namespace vorn
