#pragma once
// Writing files that must survive: recordings, journals, downloads, archives, secrets.
// Every write, sync, rename and removal of such a file goes through FileIO::current(), so
// that a test can put a FaultyFileIO in force and fail the Nth write, sync, rename or open
// on purpose, and show what is left when the disk fills up or the power goes.
//
// Failures throw std::filesystem::filesystem_error carrying the step, the path and the
// system's error code (ENOSPC for a full disk). Safe to call from any thread; one
// WritableFile is used by one thread at a time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/FileModes.hpp"
#include "Platform/PathBelow.hpp"

namespace vorn {

// A file open for writing. Closing happens on destruction too (errors then ignored): call
// close() to see the error a deferred write may only show there.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // Writes all of `bytes` at the file's end (or, for a file opened with truncation, after
  // what this handle wrote). A write that fails part-way may leave some of the bytes
  // written: size() tells how many, and truncate() cuts them back.
  virtual void write(std::string_view bytes) = 0;
  // Writes all of `bytes` at `offset`, growing the file as needed; the end stays where it
  // was unless the bytes reach past it.
  virtual void writeAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual void truncate(std::uint64_t size) = 0;
  // The file's size now.
  virtual std::uint64_t size() = 0;
  // Hands the written data to the storage device (fdatasync): a plain flush.
  virtual void flush() = 0;
  // Flushes data and metadata all the way to stable storage (fsync; the full flush of the
  // platform where it has one): before a rename makes the file final.
  virtual void fullSync() = 0;
  virtual void close() = 0;
  virtual const std::filesystem::path& path() const = 0;
};

class FileIO {
 public:
  enum class Open {
    truncate,        // create, or empty an existing file
    createNew,       // create; fails with EEXIST when the file exists
    append,          // an existing file, writing at its end; fails with ENOENT otherwise
    appendOrCreate,  // writing at the end, creating the file when missing
    update,          // an existing file, for writeAt(); nothing is cut
  };

  virtual ~FileIO() = default;

  // Opens `file` for writing. A file this call creates gets `permissions` (less the
  // umask) from its first byte on: private unless the caller writes an export.
  virtual std::unique_ptr<WritableFile> open(const std::filesystem::path& file, Open how,
                                             mode_t permissions = kPrivateFileMode) = 0;
  // Renames `from` to `to`, replacing a file at `to`, then syncs `to`'s folder so that
  // the rename survives a crash.
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Syncs a folder, making the creations, renames and removals in it durable.
  virtual void syncFolder(const std::filesystem::path& folder) = 0;
  // Removes a file, a symbolic link (not what it points to) or an empty folder. A path
  // that does not exist is no error.
  virtual void remove(const std::filesystem::path& path) = 0;
  // Removes a folder and everything in it (symbolic links inside removed, not followed),
  // or a file. A path that does not exist is no error.
  virtual void removeTree(const std::filesystem::path& path) = 0;
  // Copies the regular file `from` to `to` (replacing a file there) through ordinary
  // writes, synced before it returns. A failed copy removes what it wrote of `to`. A new
  // `to` gets `permissions`, or the permissions of `from` when none are given.
  virtual void copy(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::optional<mode_t> permissions = std::nullopt) = 0;
  // Moves a file or folder: a rename on one file system, else a copy of a file then the
  // removal of the source.
  virtual void move(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Creates `folder` and the missing folders above it, each new one with `permissions`
  // (less the umask); folders that exist are left as they are.
  virtual void createDirectories(const std::filesystem::path& folder, mode_t permissions = kPrivateFolderMode) = 0;
  // Replaces `file` with `bytes` so that a reader, or a crash, sees the old content or the
  // new one: a new file beside it (with `permissions`), written, fully synced, renamed
  // over the old one, then the folder synced. On failure the old file stands and the new
  // one is removed.
  virtual void replaceAtomically(const std::filesystem::path& file, std::string_view bytes,
                                 mode_t permissions = kPrivateFileMode) = 0;
  // The bytes free for an ordinary user on the volume that holds `path`.
  virtual std::uint64_t availableCapacity(const std::filesystem::path& path) = 0;
  // Called by ReadableFile (core/Platform/FileSystem.hpp) just before it opens a regular
  // file for reading. Does nothing on the real file system; a test's FileIO throws here to
  // stand for an open that fails (EMFILE, EIO), so that readers show what they do then.
  virtual void openingForReading(const std::filesystem::path& file) { (void)file; }
  // Called just before a reader that watches a file for changes (the settings store) looks
  // up its status. Does nothing on the real file system; a test's FileIO throws here to
  // stand for a lookup that fails while the file is there (EIO, EACCES on a folder above
  // it, a network file system's ETIMEDOUT).
  virtual void lookingAt(const std::filesystem::path& file) { (void)file; }

  // The same work on a path inside a folder the program manages, reached without
  // following a symbolic link below that folder (see PathBelow.hpp): a link on the way,
  // or in the file's own place, fails with ELOOP and nothing is written, made or removed
  // where it points.
  virtual std::unique_ptr<WritableFile> openBelow(const PathBelow& file, Open how, mode_t permissions = kPrivateFileMode) = 0;
  // Creates `folder.folder` as createDirectories does, then each missing part of
  // `folder.relative` below it.
  virtual void createDirectoriesBelow(const PathBelow& folder, mode_t permissions = kPrivateFolderMode) = 0;
  // A link in the path's own place is removed itself, as remove() does.
  virtual void removeBelow(const PathBelow& path) = 0;
  // Renames within one managed folder (`from.folder` and `to.folder` the same), replacing
  // what is at `to`, then syncs `to`'s folder.
  virtual void renameBelow(const PathBelow& from, const PathBelow& to) = 0;

  // Copies the regular file `from` to `to` through `io`'s open() and writes, so that an
  // injected fault reaches a copy as it reaches any write. For implementations of copy().
  static void copyThrough(FileIO& io, const std::filesystem::path& from, const std::filesystem::path& to,
                          std::optional<mode_t> permissions);

  // The instance in force: the real file system unless a test has put another in place.
  static FileIO& current();
  // The real file system.
  static FileIO& system();

 private:
  friend class ScopedFileIO;
  static void setCurrent(FileIO* io);
};

// Puts a FileIO in force for its lifetime, restoring the previous one after. Tests only;
// make it before the threads that write start and end it after they end.
class ScopedFileIO {
 public:
  explicit ScopedFileIO(FileIO& io);
  ~ScopedFileIO();
  ScopedFileIO(const ScopedFileIO&) = delete;
  ScopedFileIO& operator=(const ScopedFileIO&) = delete;

 private:
  FileIO* previous_;
};

}  // namespace vorn
