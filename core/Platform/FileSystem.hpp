#pragma once
// Reading files from the real file system, and whole-file access for the small files the
// core keeps and edits (configurations, state files): open a file for reading, read one
// whole, set an unreadable one aside, replace one atomically, and ask whether a path is a
// program that can be run.
//
// Failures throw std::filesystem::filesystem_error carrying the path and the system's
// error code. Safe to call from any thread; two writers of the same file race, and the
// last rename wins whole.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/PathBelow.hpp"

namespace vorn {

// No cap: what readFile reads unless its caller states one.
inline constexpr std::uintmax_t kNoReadLimit = UINTMAX_MAX;

// The ceiling for the files the application keeps for itself and reads whole (the
// voiceprint library, the preferences, pack manifests, manifests of recordings). It is
// there only so that a file that is plainly not one of them (a sparse file of terabytes
// in a library's place) is refused instead of filling memory: the largest real library,
// tens of thousands of voiceprint samples, is a few tens of MiB, fifty times below it.
// A file over it counts as unreadable. The server reads the files it shares with the
// application under the same ceiling, so whatever the application loads, it loads too.
inline constexpr std::uintmax_t kOwnFileReadLimit = std::uintmax_t{1} << 30;

// What a reader takes for the file it opens.
enum class FileTrust {
  // Any regular file, symbolic links followed: the program's own files, and files the
  // user picked.
  followLinks,
  // A file gathered for someone else to read (a diagnostics archive), from a folder other
  // users may reach: only a regular file the current user owns, reached through no
  // symbolic link as its own last component or its folder's (O_NOFOLLOW on both), in a
  // folder no other user may change: one owned by the current user or by root, that
  // neither group nor others may write unless it is sticky and root's (as /var/crash is:
  // others may add files there, but not replace or remove anyone else's). What another
  // user planted, a link to the user's key file among them, is refused.
  ownFileOnly,
};

// A regular file open for reading: the one way the core opens a file by its path to read
// it (databases aside, which SQLite opens). The path is looked at first, so that no device
// is opened at all; the open itself does not block and is close-on-exec, so a FIFO swapped
// in between opens at once and is refused, as is anything else that is not a regular file
// after following symbolic links (or, under FileTrust::ownFileOnly, without following
// any). Reads then block as usual.
//
// Moves, never copies; used by one thread at a time.
class ReadableFile {
 public:
  // Throws std::filesystem::filesystem_error: EISDIR for a folder, EINVAL for anything
  // else that is not a regular file (FIFO, socket, device), the system's error (ENOENT,
  // EACCES, ELOOP) when it cannot be opened. Under FileTrust::ownFileOnly also ELOOP for
  // a symbolic link, ENOTDIR for a folder that is one, EACCES for a file of another user
  // or a folder others may change.
  explicit ReadableFile(const std::filesystem::path& file, FileTrust trust = FileTrust::followLinks);
  // The same for a file inside a managed folder, reached without following a link below
  // it (PathBelow.hpp): a link on the way, or in the file's place, fails with ELOOP.
  explicit ReadableFile(const PathBelow& file);
  ~ReadableFile();
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;

  const std::filesystem::path& path() const { return path_; }
  // The descriptor, for a library that reads through its own callbacks (FFmpeg's I/O
  // context, a digest); it stays owned by this object.
  int descriptor() const { return fd_; }
  // The file's size when it was opened.
  std::uintmax_t size() const { return size_; }

  // Reads up to `capacity` bytes at the current position into `buffer`, retrying an
  // interrupted call; 0 at the end. Throws filesystem_error on a read error.
  std::size_t read(char* buffer, std::size_t capacity);
  // Fills `buffer` as far as the file allows: fewer than `capacity` only at the end.
  std::size_t readFully(char* buffer, std::size_t capacity);
  // The rest of the file. A file past `maxBytes` (by its size, or by growing while it is
  // read) throws EFBIG, unread when its size already says so.
  std::string readAll(std::uintmax_t maxBytes = kNoReadLimit);
  // Back to the first byte, for a second pass over the same content.
  void rewind();

 private:
  // Opens `name` in the folder `at` (AT_FDCWD for a path), looking at it first with
  // `statFlags` and opening it with `openFlags` added.
  void openAt(int at, const char* name, int statFlags, int openFlags);

  std::filesystem::path path_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

// The size of the regular file at `file`, reached as PathBelow says, without opening it;
// none when it is missing, is not a regular file (a link is not one) or cannot be reached.
std::optional<std::uintmax_t> regularFileSize(const PathBelow& file);

// The whole content of `file`, opened as ReadableFile opens it, refused with EFBIG when
// larger than `maxBytes`. A cap belongs only where a file may be hostile, and each caller
// that passes one states why. Throws std::filesystem::filesystem_error as ReadableFile
// does, and the system's error when the file cannot be read.
std::string readFile(const std::filesystem::path& file, std::uintmax_t maxBytes = kNoReadLimit);

// Whether a failure of readFile or ReadableFile means only that the file is not there
// (ENOENT, ENOTDIR), as opposed to a file that is there and cannot be read.
bool isMissingFileError(const std::exception& error);

// Whether a failure to read a file says nothing of what the file holds: the process or
// the system ran short (EMFILE, ENFILE, ENOMEM, a failed allocation), a call was cut
// short (EINTR, EAGAIN) or the device failed this time (EIO). A store that meets one
// fails its load or save and leaves the file as it is; only a file whose content cannot
// be used (it does not parse, is over its ceiling, or is no regular file) is set aside.
bool isTransientFileError(const std::exception& error);

// Moves a file that could not be read out of the way of the store that is about to write
// a new one: renamed "<name>.unreadable-<UUID>" in the same folder, never deleted, so that
// the user or support can still recover what it held. Returns the new path, or nothing
// when `file` no longer exists. Throws std::filesystem::filesystem_error when the rename
// fails; the caller must then not write over the file. Each move is reported to the
// observer below (the logging runtime's).
std::optional<std::filesystem::path> setAsideUnreadable(const std::filesystem::path& file);

// Receives every move setAsideUnreadable makes, on the thread that made it. The logging
// runtime installs one at start; nothing else should.
using SetAsideObserver = void (*)(const std::filesystem::path& file, const std::filesystem::path& aside);
void setSetAsideObserver(SetAsideObserver observer);

// Replaces `file` with `bytes` so that a reader, or a crash, sees either the old content
// or the new one, never a mixture: the bytes go to a new file beside it, are synced, and
// the new file is renamed over the old. An existing file keeps its permission bits; a new
// one is private (kPrivateFileMode). When `file` is a
// symbolic link, the file it points to is replaced and the link stays. The folder must
// exist. The new file is made, written and synced through FileIO::current(), so a test's
// FaultyFileIO fails it as it fails any write. Throws on failure, in which case the old
// file stands as it was and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Takes group and other users' access away from a folder of the program's own that an
// earlier build made under a wider umask. When `root` is a folder the current user owns
// and its mode lets group or others in, every folder and regular file under it that the
// current user owns, and then `root` itself, loses its group and other permission bits
// (0755 becomes 0700, 0644 0600); symbolic links are neither followed nor changed, nor
// is anything another user owns. `root` is changed last, so that a walk cut short is
// made again next time; a private root (or none) costs one lstat and changes nothing.
// Each entry is changed through a descriptor opened without following a link and checked
// to be the entry looked at, so the walk needs no /proc. An entry that cannot be changed
// (nor, for a folder, walked) is passed over and reported once to the observer below; one
// that has gone meanwhile is not. Returns how many entries it changed. Any thread.
std::size_t makePrivate(const std::filesystem::path& root);

// Receives each entry makePrivate could not make private, on the thread that walked:
// the folder it was given, the entry's path relative to it (empty for the folder itself)
// and the error. The logging runtime installs one at start; nothing else should.
using NotMadePrivateObserver = void (*)(const std::filesystem::path& root, const std::filesystem::path& relative,
                                        std::error_code error);
void setNotMadePrivateObserver(NotMadePrivateObserver observer);

// Whether `a` and `b` both exist (links not followed) on one file system, so that a rename
// between them can work: false for a mount point and the folder it is mounted in.
bool onSameFileSystem(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` names, after following symbolic links, a regular file that this process
// may execute. False for folders and for anything that does not exist.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace vorn
