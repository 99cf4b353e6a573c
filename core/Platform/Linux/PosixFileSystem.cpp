#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "Platform/FileSystem.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* step, const fs::path& path, int error) {
  throw fs::filesystem_error(step, path, std::error_code(error, std::generic_category()));
}

// Closes a descriptor on every way out of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may only show here.
  int close() {
    int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// A name no other writer picks: the process id keeps processes apart, the counter
// threads of one process, the random part a process that reuses an earlier one's id.
fs::path temporaryBeside(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 random{std::random_device{}()};
  std::string name = ".";
  name += file.filename().string();
  name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
          std::to_string(random() % 1000000);
  return file.parent_path() / name;
}

// The file a write to `file` must replace: the target of a symbolic link, so that the
// link, which the user made on purpose, survives the rename.
fs::path replacementTarget(const fs::path& file) {
  std::error_code error;
  if (!fs::is_symlink(file, error)) return file;
  fs::path resolved = fs::weakly_canonical(file, error);
  return error ? file : resolved;
}

}  // namespace

std::string readFile(const fs::path& file, std::uintmax_t maxBytes) {
  // Looked at before it is opened, so that no device is opened at all (opening some has
  // effects of its own); O_NONBLOCK covers a FIFO swapped in between, which then opens at
  // once instead of waiting for a writer, and fstat below refuses it.
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) fail("cannot open file", file, errno);
  if (!S_ISREG(info.st_mode)) fail("not a regular file", file, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  Descriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) fail("cannot open file", file, errno);
  if (::fstat(fd.get(), &info) != 0) fail("cannot read file", file, errno);
  if (!S_ISREG(info.st_mode)) fail("not a regular file", file, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) fail("file too large", file, EFBIG);

  std::string content;
  content.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      fail("cannot read file", file, errno);
    }
    // A file that grows while it is read is held to the same cap.
    if (content.size() + static_cast<size_t>(count) > maxBytes) fail("file too large", file, EFBIG);
    content.append(buffer, static_cast<size_t>(count));
  }
  return content;
}

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
  const fs::path target = replacementTarget(file);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();

  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryBeside(target);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail("cannot create temporary file", temporary, errno);
  }
  if (fd < 0) fail("cannot create temporary file", temporary, EEXIST);
  Descriptor output(fd);

  auto abandon = [&](const char* step, const fs::path& path, int error) {
    ::unlink(temporary.c_str());
    fail(step, path, error);
  };
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(output.get(), existing.st_mode & 07777) != 0) {
    abandon("cannot set file permissions", temporary, errno);
  }
  if (!writeAll(output.get(), bytes)) abandon("cannot write file", temporary, errno);
  if (::fsync(output.get()) != 0) abandon("cannot sync file", temporary, errno);
  if (output.close() != 0) abandon("cannot write file", temporary, errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) abandon("cannot replace file", target, errno);

  // Make the rename itself durable; the new content is in place either way, so a folder
  // that cannot be synced is not a failure of the write.
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vorn
