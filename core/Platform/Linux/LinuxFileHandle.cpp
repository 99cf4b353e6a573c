/*
 * Wraps the three standard descriptors in shared handles, made on first use, whose reads and
 * writes start again when a signal interrupts them. The handles do not close their descriptors.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include "Platform/FileHandle.hpp"

namespace vorn {

namespace {

class LinuxFileHandle final : public FileHandle {
 public:
  explicit LinuxFileHandle(int fd) : fd_(fd) {}

  // One successful read may give fewer bytes than capacity; 0 is the end of input and -1 an error.
  std::ptrdiff_t read(char* buffer, std::size_t capacity) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, capacity);
      if (n >= 0) return n;
      if (errno != EINTR) return -1;
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A write may take only part: after 4 of 10 bytes, the loop goes on with the other 6.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<FileHandle> FileHandle::standardInput() {
  static auto handle = std::make_shared<LinuxFileHandle>(STDIN_FILENO);
  return handle;
}

std::shared_ptr<FileHandle> FileHandle::standardOutput() {
  static auto handle = std::make_shared<LinuxFileHandle>(STDOUT_FILENO);
  return handle;
}

std::shared_ptr<FileHandle> FileHandle::standardError() {
  static auto handle = std::make_shared<LinuxFileHandle>(STDERR_FILENO);
  return handle;
}

// Holds for the whole process: writing to a closed pipe then fails with EPIPE, so write() returns
// false instead of the signal ending the program.
void FileHandle::ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace vorn
