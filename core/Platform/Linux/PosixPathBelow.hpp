#pragma once
// Turning a PathBelow into descriptors: the one walk below a folder that follows no link,
// shared by the file layer's writers (PosixFileIO) and readers (PosixFileSystem).

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "Platform/PathBelow.hpp"

namespace vorn::posix {

// An open folder, closed when this goes.
class FolderDescriptor {
 public:
  explicit FolderDescriptor(int fd) : fd_(fd) {}
  ~FolderDescriptor();
  FolderDescriptor(FolderDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderDescriptor& operator=(FolderDescriptor&& other) noexcept;
  FolderDescriptor(const FolderDescriptor&) = delete;
  FolderDescriptor& operator=(const FolderDescriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder that holds `path`'s last part, and that part's name (not looked at). The
// walk opens `path.folder` (links to it followed), then each folder below it with
// O_NOFOLLOW. Throws std::filesystem::filesystem_error naming `path.full()`: ELOOP for a
// link on the way, ENOTDIR for a file in a folder's place, EINVAL for an absolute or
// empty relative path or a part that is empty, "." or "..", and the system's error
// otherwise (ENOENT for a missing folder).
struct Parent {
  FolderDescriptor folder;
  std::string name;
};
Parent openParentBelow(const PathBelow& path);

// The folder `path` names (an empty `relative` names `path.folder`), walked as above;
// with `createWith`, each missing folder below `path.folder` is made with those
// permissions on the way. `path.folder` itself must exist.
FolderDescriptor openFolderBelow(const PathBelow& path, std::optional<mode_t> createWith);

}  // namespace vorn::posix
