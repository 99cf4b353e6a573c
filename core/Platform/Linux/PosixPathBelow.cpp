#include "Platform/Linux/PosixPathBelow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace vorn::posix {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const PathBelow& path, int error) {
  throw fs::filesystem_error("cannot reach a path inside its folder", path.full(),
                             std::error_code(error, std::generic_category()));
}

// The parts of `path.relative`, each one name.
std::vector<std::string> partsOf(const PathBelow& path) {
  if (path.relative.has_root_path()) fail(path, EINVAL);
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative) {
    std::string name = part.string();
    if (name.empty() || name == "." || name == "..") fail(path, EINVAL);
    parts.push_back(std::move(name));
  }
  return parts;
}

// O_NOFOLLOW keeps a link in the folder's place from being followed, dangling or not.
// Linux then answers ENOTDIR (O_DIRECTORY is judged first), told apart here as ELOOP.
int openFolderAt(int at, const char* name) {
  int fd;
  do {
    fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR) {
    struct stat info {};
    errno = ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  }
  return fd;
}

// `path.folder`, then the first `count` parts below it.
FolderDescriptor walk(const PathBelow& path, const std::vector<std::string>& parts, std::size_t count,
                      std::optional<mode_t> createWith) {
  const fs::path top = path.folder.empty() ? fs::path(".") : path.folder;
  int fd;
  do {
    fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(path, errno);
  FolderDescriptor current(fd);
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = parts[i].c_str();
    int next = openFolderAt(current.get(), name);
    if (next < 0 && errno == ENOENT && createWith) {
      // mkdirat makes no folder through a link: a link there gives EEXIST, then ELOOP.
      if (::mkdirat(current.get(), name, *createWith) != 0 && errno != EEXIST) fail(path, errno);
      next = openFolderAt(current.get(), name);
    }
    if (next < 0) fail(path, errno);
    current = FolderDescriptor(next);
  }
  return current;
}

}  // namespace

FolderDescriptor::~FolderDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FolderDescriptor& FolderDescriptor::operator=(FolderDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Parent openParentBelow(const PathBelow& path) {
  std::vector<std::string> parts = partsOf(path);
  if (parts.empty()) fail(path, EINVAL);
  FolderDescriptor folder = walk(path, parts, parts.size() - 1, std::nullopt);
  return Parent{std::move(folder), std::move(parts.back())};
}

FolderDescriptor openFolderBelow(const PathBelow& path, std::optional<mode_t> createWith) {
  const std::vector<std::string> parts = partsOf(path);
  return walk(path, parts, parts.size(), createWith);
}

}  // namespace vorn::posix
