/*
 * Lists one folder without descending, keeping it open as a descriptor so that each entry is
 * examined relative to that same folder even if its path is renamed meanwhile.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/FolderListing.hpp"
#include "Platform/Linux/GatheringFolder.hpp"

namespace vorn {

std::optional<std::vector<ListedEntry>> listFolder(const std::filesystem::path& folder, ListedKinds kinds) {
  const bool ownFilesOnly = kinds == ListedKinds::ownFilesOnly;
  // The stricter kind refuses a link in the folder's place and a folder owned by another ordinary
  // user; the plain open follows links.
  int fd = ownFilesOnly ? gathering::openFolder(folder) : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // On success the stream owns fd, so closedir releases it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<ListedEntry> entries;
  while (const dirent* found = ::readdir(dir)) {
    // "." and ".." are hidden too.
    if (found->d_name[0] == '.') continue;
    ListedEntry entry;
    entry.name = found->d_name;
    entry.path = folder / entry.name;
    struct stat info {};
    // In the plain kind a link is described by its target; a dangling one fails here and is listed
    // with name and path alone.
    const bool described = ::fstatat(::dirfd(dir), found->d_name, &info, ownFilesOnly ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    if (ownFilesOnly && !(described && gathering::isOwnRegularFile(info))) continue;
    if (described) {
      entry.isFolder = S_ISDIR(info.st_mode);
      entry.modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
      if (!entry.isFolder) entry.size = static_cast<std::int64_t>(info.st_size);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace vorn
