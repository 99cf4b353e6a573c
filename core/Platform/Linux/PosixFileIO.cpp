/*
 * Implements file writing, renaming, copying and removal on POSIX calls, turning failures into
 * filesystem_error. Files opened for writing share one opening routine, whether named by a path or
 * below a managed folder, and come back as objects that own their descriptor. Atomic replacement
 * builds on these pieces: a new temporary file, a full sync, a close, then a rename with a sync of
 * the folder. The implementation in use sits in one atomic pointer, where null means the system
 * one, and a scoped object can replace it for a while.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "Platform/FileIO.hpp"
#include "Platform/FileSystem.hpp"
#include "Platform/Linux/PosixPathBelow.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* step, const fs::path& path, int error) {
  throw fs::filesystem_error(step, path, std::error_code(error, std::generic_category()));
}

class PosixWritableFile final : public WritableFile {
 public:
  PosixWritableFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  // A failing close goes unreported here, so a caller that must know whether it worked calls
  // close() first.
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void write(std::string_view bytes) override {
    // write() may take only part of the bytes. The loop goes on with the rest: if 100 are asked
    // for and 60 are taken, the next round writes the last 40.
    while (!bytes.empty()) {
      ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("cannot write file", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      // pwrite() leaves the file position alone, so a later write() continues where the previous
      // write() stopped.
      ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        fail("cannot write file", path_, errno);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
      offset += static_cast<std::uint64_t>(written);
    }
  }

  void truncate(std::uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) fail("cannot truncate file", path_, errno);
    // Later writes continue at the new end, not past a hole.
    if (::lseek(fd_, 0, SEEK_END) < 0) fail("cannot truncate file", path_, errno);
  }

  std::uint64_t size() override {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) fail("cannot read file size", path_, errno);
    return static_cast<std::uint64_t>(info.st_size);
  }

  void flush() override {
    // Syncs the content and the metadata needed to read it back, such as a new size, but may leave
    // out the timestamps, which fullSync() includes.
    if (::fdatasync(fd_) != 0) fail("cannot flush file", path_, errno);
  }

  void fullSync() override {
    if (::fsync(fd_) != 0) fail("cannot sync file", path_, errno);
  }

  void close() override {
    if (fd_ < 0) return;
    // The descriptor is forgotten before any error is thrown, so the destructor cannot close a
    // number that may have been reused. Linux has released it even when close() reports EINTR.
    int result = ::close(fd_);
    fd_ = -1;
    if (result != 0 && errno != EINTR) fail("cannot close file", path_, errno);
  }

  const fs::path& path() const override { return path_; }

 private:
  int fd_;
  fs::path path_;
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
  // The temporary file sits in the same folder so that the final rename stays within one file
  // system. For "settings" in process 812 the name could be ".settings.tmp-812-3-40127".
  return file.parent_path() / name;
}

// Opens `name` in the folder `at` (AT_FDCWD: a path) for writing as FileIO::open says;
// `extraFlags` adds O_NOFOLLOW for a path below a managed folder. `shown` names the file
// in errors and in the WritableFile.
std::unique_ptr<WritableFile> openForWriting(int at, const char* name, const fs::path& shown, FileIO::Open how,
                                             mode_t permissions, int extraFlags) {
  using Open = FileIO::Open;
  int flags = O_WRONLY | O_CLOEXEC | extraFlags;
  // Modes without O_CREAT fail with ENOENT when the file is missing. `update` keeps the content
  // and starts writing at offset 0, while the two append modes move to the end further down.
  switch (how) {
    case Open::truncate: flags |= O_CREAT | O_TRUNC; break;
    case Open::createNew: flags |= O_CREAT | O_EXCL; break;
    case Open::append: break;
    case Open::appendOrCreate: flags |= O_CREAT; break;
    case Open::update: break;
  }
  // Without blocking, so that a FIFO in the file's place fails at once (ENXIO with no
  // reader) instead of holding the writer, and the log's lock, until one comes.
  int fd;
  do {
    fd = ::openat(at, name, flags | O_NONBLOCK | O_NOCTTY, permissions);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail("cannot open file", shown, errno);
  struct stat info {};
  // A failed fstat(), anything but a regular file and a failed fcntl() all give -1 and are refused
  // alike. For a regular file, O_NONBLOCK is taken off again.
  const int fileFlags = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? ::fcntl(fd, F_GETFL) : -1;
  if (fileFlags < 0 || ::fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    fail("not a regular file", shown, EINVAL);
  }
  // Appending seeks to the end once instead of using O_APPEND, under which Linux would
  // also send writeAt() to the end.
  if ((how == Open::append || how == Open::appendOrCreate) && ::lseek(fd, 0, SEEK_END) < 0) {
    // Saved first because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    fail("cannot open file", shown, error);
  }
  return std::make_unique<PosixWritableFile>(fd, shown);
}

void syncFolderDescriptor(int fd, const fs::path& shown) {
  // Some file systems cannot sync a folder; what they hold is as durable as they make it.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) fail("cannot sync folder", shown, errno);
}

class PosixFileIO final : public FileIO {
 public:
  std::unique_ptr<WritableFile> open(const fs::path& file, Open how, mode_t permissions) override {
    return openForWriting(AT_FDCWD, file.c_str(), file, how, permissions, 0);
  }

  std::unique_ptr<WritableFile> openBelow(const PathBelow& file, Open how, mode_t permissions) override {
    const posix::Parent parent = posix::openParentBelow(file);
    // The name is resolved against the parent's open descriptor, and O_NOFOLLOW makes a symbolic
    // link in the last place fail instead of being followed.
    return openForWriting(parent.folder.get(), parent.name.c_str(), file.full(), how, permissions, O_NOFOLLOW);
  }

  void createDirectoriesBelow(const PathBelow& folder, mode_t permissions) override {
    // The managed folder itself is made by the ordinary path routine, an empty one meaning the
    // current folder; the part below it is left to openFolderBelow().
    createDirectories(folder.folder.empty() ? fs::path(".") : folder.folder, permissions);
    posix::openFolderBelow(folder, permissions);
  }

  void removeBelow(const PathBelow& path) override {
    std::optional<posix::Parent> parent;
    try {
      parent.emplace(posix::openParentBelow(path));
    } catch (const fs::filesystem_error& error) {
      if (error.code() == std::errc::no_such_file_or_directory) return;  // nothing there to remove
      throw;
    }
    const int at = parent->folder.get();
    const char* name = parent->name.c_str();
    if (::unlinkat(at, name, 0) == 0 || errno == ENOENT) return;
    // unlink refuses a folder with EISDIR on Linux and EPERM elsewhere, so either leads to a
    // second try as a folder. Only an empty folder goes that way. EPERM can also concern a file,
    // and then the second try fails and its error is thrown.
    if (errno == EISDIR || errno == EPERM) {
      if (::unlinkat(at, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return;
    }
    fail("cannot remove", path.full(), errno);
  }

  void renameBelow(const PathBelow& from, const PathBelow& to) override {
    // Both names must lie below the same managed folder; otherwise the call fails before anything
    // is opened.
    if (from.folder != to.folder) fail("cannot rename file", from.full(), EXDEV);
    const posix::Parent source = posix::openParentBelow(from);
    const posix::Parent target = posix::openParentBelow(to);
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0) {
      fail("cannot rename file", from.full(), errno);
    }
    // Syncing the folder makes the new name last through a crash. If this throws, the rename has
    // already happened.
    syncFolderDescriptor(target.folder.get(), to.full().parent_path());
  }

  void rename(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot rename file", from, errno);
    // A bare file name has an empty parent path, which stands for the current folder.
    syncFolder(to.parent_path().empty() ? fs::path(".") : to.parent_path());
  }

  void syncFolder(const fs::path& folder) override {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open folder", folder, errno);
    const posix::FolderDescriptor owned(fd);
    syncFolderDescriptor(fd, folder);
  }

  void remove(const fs::path& path) override {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    if (errno == EISDIR || errno == EPERM) {
      if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return;
    }
    fail("cannot remove", path, errno);
  }

  void removeTree(const fs::path& path) override {
    std::error_code error;
    fs::remove_all(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      throw fs::filesystem_error("cannot remove folder", path, error);
    }
  }

  void copy(const fs::path& from, const fs::path& to, std::optional<mode_t> permissions) override {
    copyThrough(*this, from, to, permissions);
  }

  void move(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) {
      syncFolder(to.parent_path().empty() ? fs::path(".") : to.parent_path());
      return;
    }
    // EXDEV means the two paths are on different file systems, where a rename cannot work. The
    // move then becomes a copy followed by a removal, and the source goes only after the copy has
    // succeeded.
    if (errno != EXDEV) fail("cannot move", from, errno);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(from, error))) {
      fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
      if (error) {
        fs::remove_all(to);
        throw fs::filesystem_error("cannot move folder", from, to, error);
      }
    } else {
      copy(from, to, std::nullopt);
    }
    removeTree(from);
  }

  void createDirectories(const fs::path& folder, mode_t permissions) override {
    fs::path built;
    for (const fs::path& part : folder) {
      built /= part;
      // For "/a/b/" the parts are "/", "a", "b" and an empty one for the trailing slash; only "a"
      // and "b" need a mkdir().
      if (part.empty() || part == "/") continue;
      // Creating first and checking afterwards lets two callers make the same folder at once: the
      // loser gets EEXIST and finds a folder there. stat() follows links, so a link to a folder
      // passes too. Folders that already exist keep their permissions.
      if (::mkdir(built.c_str(), permissions) == 0) continue;
      if (errno != EEXIST) fail("cannot create folder", built, errno);
      struct stat info {};
      if (::stat(built.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail("cannot create folder", built, ENOTDIR);
    }
  }

  void replaceAtomically(const fs::path& file, std::string_view bytes, mode_t permissions) override {
    fs::path temporary;
    std::unique_ptr<WritableFile> output;
    for (int attempt = 0; !output; ++attempt) {
      temporary = temporaryBeside(file);
      try {
        output = open(temporary, Open::createNew, permissions);
      } catch (const fs::filesystem_error& error) {
        // Only a name already taken leads to another try, and at most 101 names are tried
        // (attempts 0 to 100); other errors leave at once.
        if (error.code() != std::errc::file_exists || attempt >= 100) throw;
      }
    }
    try {
      // The order matters: the bytes must be on disk before the rename gives them the real name,
      // or a crash could leave that name on an incomplete file. Readers see either the old content
      // or the whole new one. If only the folder sync inside rename() fails, the caller gets the
      // error although the new content is in place, and the unlink below finds nothing.
      output->write(bytes);
      output->fullSync();
      output->close();
      rename(temporary, file);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }

  std::uint64_t availableCapacity(const fs::path& path) override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) fail("cannot read volume capacity", path, errno);
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  }
};

// Not owned: a replacement must stay alive for as long as it is set here.
std::atomic<FileIO*> currentIO{nullptr};

}  // namespace

// Writing goes through `io`, so another FileIO that uses this routine has its own open() called
// for the target.
void FileIO::copyThrough(FileIO& io, const fs::path& from, const fs::path& to, std::optional<mode_t> permissions) {
  ReadableFile source(from);
  struct stat info {};
  if (::fstat(source.descriptor(), &info) != 0) fail("cannot open file", from, errno);

  // The mask keeps the nine permission bits and drops the file type and the set-id bits: 0100644
  // becomes 0644. They matter only when the target is created, since an existing one keeps its
  // own. Opening happens before the try block, so a target that cannot be opened is not unlinked.
  std::unique_ptr<WritableFile> output = io.open(to, Open::truncate, permissions.value_or(info.st_mode & 0777));
  try {
    std::string buffer(1 << 20, '\0');
    while (const std::size_t count = source.read(buffer.data(), buffer.size())) {
      output->write(std::string_view(buffer.data(), count));
    }
    output->fullSync();
    output->close();
  } catch (...) {
    // Closes the target before its name is removed. A copy that fails midway leaves no partial
    // file, and since opening has already emptied the target, its earlier content is gone as well.
    output.reset();
    ::unlink(to.c_str());
    throw;
  }
}

FileIO& FileIO::system() {
  // Never destroyed: the settings store writes from its destructor, after main has
  // returned, and the log file is written through it too.
  static PosixFileIO* const instance = new PosixFileIO;
  return *instance;
}

FileIO& FileIO::current() {
  FileIO* io = currentIO.load();
  return io ? *io : system();
}

void FileIO::setCurrent(FileIO* io) { currentIO.store(io); }

// Keeps the raw pointer, null included, so the destructor restores exactly the former state.
// Nested scopes must end in reverse order.
ScopedFileIO::ScopedFileIO(FileIO& io) : previous_(currentIO.load()) { FileIO::setCurrent(&io); }
ScopedFileIO::~ScopedFileIO() { FileIO::setCurrent(previous_); }

}  // namespace vorn
