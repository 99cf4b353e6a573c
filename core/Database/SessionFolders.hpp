#pragma once
// The session folders of the library on disk: which folder belongs to a stored session
// path, and its guarded removal. A folder is found by its place in the library: a stored
// path that names nothing is looked for under the sessions root by what follows its
// "sessions" component (SessionPlace), so a library moved whole still finds its own
// folders. A path read from the database is never trusted: only a folder that lies,
// after resolving symbolic links, strictly inside the sessions root is removed.
// Synchronous, any thread; never throws.

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::SessionFolders {

// The folder removed for a meeting: the parent of a path whose last component is
// "audio" (the meeting's session folder), otherwise the path itself.
std::filesystem::path folderOf(const std::string& sessionPath);

// The folder of `sessionPath` where it is now: folderOf(sessionPath) when something is
// there, else its place under `root` when that exists, else folderOf(sessionPath).
std::filesystem::path placeOf(const std::string& sessionPath, const std::optional<std::filesystem::path>& root);

enum class Removal {
  gone,     // removed, or nothing to remove, neither where the path names nor at its place
  refused,  // relative, outside the root, a symbolic link, or no root known: left alone
  failed,   // could not be removed, or could not be looked at (EACCES, EIO, ELOOP...)
};

// Removes placeOf(sessionPath, root) with everything in it when it lies inside `root`.
// A refusal is logged under "persistence"; a failure is not.
Removal remove(const std::string& sessionPath, const std::optional<std::filesystem::path>& root);

// Whether folderOf(sessionPath), as written, lies strictly inside `root`: where the
// launch's orphan scan looks. No symbolic link is resolved and nothing is read.
bool liesInside(const std::string& sessionPath, const std::optional<std::filesystem::path>& root);

// Removes the sessions root itself with everything in it; refuses (and logs) a relative
// path or a file-system root. Returns whether it is gone.
bool removeRoot(const std::filesystem::path& root);

}  // namespace vorn::SessionFolders
