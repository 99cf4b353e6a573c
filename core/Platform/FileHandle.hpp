#pragma once
// A byte stream of the process: standard input, output or error. The server reads its
// requests from one and writes its responses and diagnostics to the others; tests put a
// FakeFileHandle in their place. A handle is used by one thread at a time.

#include <cstddef>
#include <memory>
#include <string_view>

namespace vorn {

class FileHandle {
 public:
  virtual ~FileHandle() = default;

  // Reads up to `capacity` bytes into `buffer`. Returns the number read, 0 at the end of
  // the stream, or -1 on a read error (which callers treat as the end).
  virtual std::ptrdiff_t read(char* buffer, std::size_t capacity) = 0;
  // Writes all of `bytes`, retrying short writes and interruptions. Returns false when the
  // stream refuses them (closed pipe, full disk); what was written before stays written.
  virtual bool write(std::string_view bytes) = 0;

  static std::shared_ptr<FileHandle> standardInput();
  static std::shared_ptr<FileHandle> standardOutput();
  static std::shared_ptr<FileHandle> standardError();

  // Makes a write to a pipe whose reader has gone fail with an error instead of ending
  // the process with SIGPIPE. Process-wide; call once at start-up.
  static void ignoreBrokenPipe();
};

}  // namespace vorn
