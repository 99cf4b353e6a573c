#pragma once
// Folders whose files are gathered for someone else (FileTrust::ownFileOnly,
// ListedKinds::ownFilesOnly): the rule that decides which may be, shared by the readers
// that apply it.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace vorn::gathering {

// Whether an entry (its attributes, links not followed) is a regular file of the
// current user.
inline bool isOwnRegularFile(const struct stat& entry) {
  return S_ISREG(entry.st_mode) && entry.st_uid == ::geteuid();
}

// Opens `folder` for reading entries relative to it, close-on-exec, without following a
// symbolic link as its last component, and only when no other user may change what it
// holds: owned by the current user or by root, and writable by group or others only when
// sticky and root's. Returns the descriptor, or -1 with errno set (ENOTDIR for a link or
// anything else that is no folder, EACCES for a folder open to others, the system's
// error otherwise).
int openFolder(const std::filesystem::path& folder);

}  // namespace vorn::gathering
