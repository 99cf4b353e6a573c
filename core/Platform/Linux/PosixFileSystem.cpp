#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/GatheringFolder.hpp"
#include "Platform/Linux/PosixPathBelow.hpp"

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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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

int notRegular(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return EISDIR;
  return S_ISLNK(info.st_mode) ? ELOOP : EINVAL;
}

}  // namespace

int gathering::openFolder(const fs::path& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const uid_t owner = info.st_uid;
  const bool othersMayWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if ((owner != ::geteuid() && owner != 0) || (othersMayWrite && !((info.st_mode & S_ISVTX) && owner == 0))) {
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

ReadableFile::ReadableFile(const fs::path& file, FileTrust trust) : path_(file) {
  if (trust == FileTrust::followLinks) {
    openAt(AT_FDCWD, file.c_str(), 0, 0);
    return;
  }
  // Relative to its folder's descriptor, so that neither can be swapped for a link between
  // the checks and the open.
  const int folderFd = gathering::openFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
  if (folderFd < 0) fail("cannot open folder", file, errno);
  Descriptor folder(folderFd);
  const std::string name = file.filename().string();
  if (name.empty()) fail("not a regular file", file, EISDIR);
  openAt(folder.get(), name.c_str(), AT_SYMLINK_NOFOLLOW, O_NOFOLLOW);
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !gathering::isOwnRegularFile(info)) {
    ::close(std::exchange(fd_, -1));
    fail("file of another user", file, EACCES);
  }
}

ReadableFile::ReadableFile(const PathBelow& file) : path_(file.full()) {
  const posix::Parent parent = posix::openParentBelow(file);
  openAt(parent.folder.get(), parent.name.c_str(), AT_SYMLINK_NOFOLLOW, O_NOFOLLOW);
}

void ReadableFile::openAt(int at, const char* name, int statFlags, int openFlags) {
  const fs::path& file = path_;
  // Looked at before it is opened, so that no device is opened at all (opening some has
  // effects of its own); O_NONBLOCK covers a FIFO swapped in between, which then opens at
  // once instead of waiting for a writer, and fstat below refuses it.
  struct stat info {};
  if (::fstatat(at, name, &info, statFlags) != 0) fail("cannot open file", file, errno);
  if (!S_ISREG(info.st_mode)) fail("not a regular file", file, notRegular(info));
  FileIO::current().openingForReading(file);
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | openFlags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("cannot open file", file, errno);
  Descriptor owned(fd);
  if (::fstat(fd, &info) != 0) fail("cannot read file", file, errno);
  if (!S_ISREG(info.st_mode)) fail("not a regular file", file, notRegular(info));
  // A regular file never waits, but a reader that hands the descriptor on (to FFmpeg, say)
  // must get the ordinary blocking kind.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail("cannot open file", file, errno);
  size_ = static_cast<std::uintmax_t>(info.st_size);
  fd_ = owned.release();
}

ReadableFile::~ReadableFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

std::size_t ReadableFile::read(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, capacity);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) fail("cannot read file", path_, errno);
  }
}

std::size_t ReadableFile::readFully(char* buffer, std::size_t capacity) {
  std::size_t filled = 0;
  while (filled < capacity) {
    const std::size_t count = read(buffer + filled, capacity - filled);
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

std::string ReadableFile::readAll(std::uintmax_t maxBytes) {
  if (size_ > maxBytes) fail("file too large", path_, EFBIG);
  std::string content;
  content.reserve(static_cast<std::size_t>(size_));
  char buffer[65536];
  for (;;) {
    const std::size_t count = read(buffer, sizeof buffer);
    if (count == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (content.size() + count > maxBytes) fail("file too large", path_, EFBIG);
    content.append(buffer, count);
  }
  return content;
}

void ReadableFile::rewind() {
  if (::lseek(fd_, 0, SEEK_SET) != 0) fail("cannot read file", path_, errno);
}

std::string readFile(const fs::path& file, std::uintmax_t maxBytes) { return ReadableFile(file).readAll(maxBytes); }

std::optional<std::uintmax_t> regularFileSize(const PathBelow& file) {
  try {
    const posix::Parent parent = posix::openParentBelow(file);
    struct stat info {};
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode)) {
      return std::nullopt;
    }
    return static_cast<std::uintmax_t>(info.st_size);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
}

bool isMissingFileError(const std::exception& error) {
  const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
  if (!failure) return false;
  const int code = failure->code().category() == std::generic_category() ||
                           failure->code().category() == std::system_category()
                       ? failure->code().value()
                       : 0;
  return code == ENOENT || code == ENOTDIR;
}

bool onSameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat first {}, second {};
  return ::lstat(a.c_str(), &first) == 0 && ::lstat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

bool isTransientFileError(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return true;
  const auto* failure = dynamic_cast<const std::system_error*>(&error);
  if (!failure) return false;
  const std::error_code& code = failure->code();
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EIO:
      return true;
    default:
      return false;
  }
}

namespace {

std::atomic<SetAsideObserver> setAsideObserver{nullptr};

// A random (version 4) UUID in its upper-case text form, the form the core writes.
std::string randomUUIDText() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes + i, &word, 8);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

std::optional<fs::path> setAsideUnreadable(const fs::path& file) {
  const fs::path aside = file.parent_path() / (file.filename().string() + ".unreadable-" + randomUUIDText());
  // A rename keeps the entry as it is, whatever it is (a link is moved, not what it points
  // to), replaces nothing (the name is new) and is made durable with its folder, through
  // the file layer a test may fail on purpose.
  try {
    FileIO::current().rename(file, aside);
  } catch (const fs::filesystem_error& error) {
    if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw;
  }
  if (const SetAsideObserver observer = setAsideObserver.load()) observer(file, aside);
  return aside;
}

void setSetAsideObserver(SetAsideObserver observer) { setAsideObserver.store(observer); }

namespace {

// Gives the new file of a replacement the old one's bits, all of them: the umask withheld
// some when it was made. Through a descriptor, following no link; a file that cannot be
// opened keeps what it has, which is no wider.
void keepMode(const fs::path& file, mode_t permissions) {
  const auto openAs = [&](int access) {
    int fd;
    do {
      fd = ::open(file.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = openAs(O_RDONLY);
  if (fd < 0 && errno == EACCES) fd = openAs(O_WRONLY);
  if (fd < 0) return;
  Descriptor opened(fd);
  struct stat now {};
  if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && (now.st_mode & 07777) != permissions) {
    (void)::fchmod(fd, permissions);
  }
}

}  // namespace

void writeFileAtomically(const fs::path& file, std::string_view bytes) {
  const fs::path target = replacementTarget(file);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  struct stat existing {};
  const bool replacing = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  const mode_t permissions = replacing ? existing.st_mode & 07777 : kPrivateFileMode;

  // The new file is made and written through the file layer in force, so that a test can
  // fail it as a full disk would.
  FileIO& io = FileIO::current();
  fs::path temporary;
  std::unique_ptr<WritableFile> output;
  for (int attempt = 0; !output; ++attempt) {
    temporary = temporaryBeside(target);
    try {
      output = io.open(temporary, FileIO::Open::createNew, permissions);
    } catch (const fs::filesystem_error& error) {
      if (error.code() != std::errc::file_exists || attempt >= 100) throw;
    }
  }
  try {
    output->write(bytes);
    output->fullSync();
    output->close();
  } catch (...) {
    output.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  if (replacing) keepMode(temporary, permissions);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail("cannot replace file", target, error);
  }

  // Make the rename itself durable; the new content is in place either way, so a folder
  // that cannot be synced is not a failure of the write.
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

namespace {

std::atomic<NotMadePrivateObserver> notMadePrivateObserver{nullptr};

// One walk of makePrivate: the folder it was given, and how many entries it changed.
struct PrivateWalk {
  const fs::path& root;
  std::size_t changed = 0;

  void report(const fs::path& relative, int error) const {
    if (const NotMadePrivateObserver observer = notMadePrivateObserver.load()) {
      observer(root, relative, std::error_code(error, std::generic_category()));
    }
  }
};

mode_t narrowed(const struct stat& info) { return (info.st_mode & 07777) & ~mode_t{077}; }

// Opens the entry `name` of `folder` that `examined` describes, to change its mode through
// the descriptor: no link is followed, and a FIFO put in its place opens at once instead
// of waiting. A regular file its owner may not read is opened for writing, which changes
// nothing in it. What opened must be the entry examined, still the user's, and `now` says
// how it is now. Returns -1 with errno set when it cannot be opened (ELOOP for a link),
// ESTALE when another entry has taken the name since it was examined.
int openExamined(int folder, const char* name, const struct stat& examined, struct stat& now) {
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (S_ISDIR(examined.st_mode) ? O_DIRECTORY : 0);
  const auto openAs = [&](int access) {
    int fd;
    do {
      fd = ::openat(folder, name, access | flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  int fd = openAs(O_RDONLY);
  if (fd < 0 && errno == EACCES && S_ISREG(examined.st_mode)) fd = openAs(O_WRONLY);
  if (fd < 0) return -1;
  int error = 0;
  if (::fstat(fd, &now) != 0) {
    error = errno;
  } else if (now.st_dev != examined.st_dev || now.st_ino != examined.st_ino || now.st_uid != ::geteuid()) {
    error = ESTALE;
  }
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

void makeEntriesPrivate(PrivateWalk& walk, int folder, const fs::path& relative);

// Makes the entry `name` of `folder` (`relative` below the walk's root), which `examined`
// describes, private: a folder after what it holds, a regular file with group or other
// bits. Anything else is left alone.
void makeEntryPrivate(PrivateWalk& walk, int folder, const char* name, const fs::path& relative,
                      const struct stat& examined) {
  const bool isFolder = S_ISDIR(examined.st_mode);
  const bool open = (examined.st_mode & 077) != 0;
  if (!isFolder && !(S_ISREG(examined.st_mode) && open)) return;
  struct stat now {};
  const int fd = openExamined(folder, name, examined, now);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return;
    // Its owner may not open it: the C library still changes it without following a link,
    // through the kernel where it can, else through /proc.
    if (error == EACCES && open && ::fchmodat(folder, name, narrowed(examined), AT_SYMLINK_NOFOLLOW) == 0) {
      ++walk.changed;
      return;
    }
    // A folder that is private already keeps what it holds from other users unwalked.
    if (open) walk.report(relative, error);
    return;
  }
  Descriptor entry(fd);
  if (isFolder) makeEntriesPrivate(walk, fd, relative);
  if ((now.st_mode & 077) == 0) return;
  if (::fchmod(fd, narrowed(now)) == 0) {
    ++walk.changed;
  } else {
    walk.report(relative, errno);
  }
}

// The entries of the folder open as `folder`, made private from the bottom up; the
// descriptor is the caller's.
void makeEntriesPrivate(PrivateWalk& walk, int folder, const fs::path& relative) {
  std::vector<std::string> names;
  {
    const int listing = ::dup(folder);
    DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
    if (dir == nullptr) {
      const int error = errno;
      if (listing >= 0) ::close(listing);
      walk.report(relative, error);
      return;
    }
    while (const dirent* found = ::readdir(dir)) {
      const std::string_view name = found->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) walk.report(relative / name, errno);
      continue;
    }
    if (info.st_uid != ::geteuid()) continue;
    makeEntryPrivate(walk, folder, name.c_str(), relative / name, info);
  }
}

}  // namespace

std::size_t makePrivate(const fs::path& root) {
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) == 0) {
    return 0;
  }
  PrivateWalk walk{root};
  makeEntryPrivate(walk, AT_FDCWD, root.c_str(), fs::path(), info);
  return walk.changed;
}

void setNotMadePrivateObserver(NotMadePrivateObserver observer) { notMadePrivateObserver.store(observer); }

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace vorn
