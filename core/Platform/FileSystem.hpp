#pragma once
// Whole-file access to the real file system, for the small files the core keeps and edits
// (configurations, state files): read a file whole, replace one atomically, and ask
// whether a path is a program that can be run.
//
// Failures throw std::filesystem::filesystem_error carrying the path and the system's
// error code. Safe to call from any thread; two writers of the same file race, and the
// last rename wins whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn {

// The largest file readFile reads unless told otherwise. Callers pass a cap suited to the
// kind of file they read.
inline constexpr std::uintmax_t kDefaultReadLimit = 16u << 20;

// The whole content of `file`, which must be, after following symbolic links, a regular
// file of at most `maxBytes` bytes. It is opened without blocking and close-on-exec, so a
// FIFO, a device, a socket or a folder in its place is refused at once (never read, never
// waited on), and a file past the cap (a sparse file of terabytes, say) is refused
// without reading it. Throws std::filesystem::filesystem_error for every failure: EISDIR
// for a folder, EINVAL for anything else that is not a regular file, EFBIG for a file
// past the cap, and the system's error when the file cannot be opened or read.
std::string readFile(const std::filesystem::path& file, std::uintmax_t maxBytes = kDefaultReadLimit);

// Replaces `file` with `bytes` so that a reader, or a crash, sees either the old content
// or the new one, never a mixture: the bytes go to a new file beside it, are synced, and
// the new file is renamed over the old. An existing file keeps its permission bits; a new
// one gets the usual ones (0666 less the umask). When `file` is a symbolic link, the file
// it points to is replaced and the link stays. The folder must exist. Throws on failure,
// in which case the old file stands as it was and no temporary file is left behind.
void writeFileAtomically(const std::filesystem::path& file, std::string_view bytes);

// Whether `path` names, after following symbolic links, a regular file that this process
// may execute. False for folders and for anything that does not exist.
bool isExecutableFile(const std::filesystem::path& path);

}  // namespace vorn
