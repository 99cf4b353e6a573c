#pragma once
// The permissions the program gives what it creates. What it keeps for the user (the
// library and its recordings, logs, settings, keys, caches, temporary work, downloaded
// models, a diagnostics archive) is the user's alone: folders kPrivateFolderMode, files
// kPrivateFileMode, so that another user of the machine can neither read it nor plant
// anything in it, whatever the umask. Only what the user exports into a folder of their
// choosing is created with the shared modes, which the umask then narrows as the user
// has set it: exports are theirs to share.

#include <sys/types.h>

namespace vorn {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kSharedFileMode = 0666;
inline constexpr mode_t kSharedFolderMode = 0777;

}  // namespace vorn
