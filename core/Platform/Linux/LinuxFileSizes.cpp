#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "Platform/FileSizes.hpp"

namespace vorn {

namespace {

// st_blocks counts 512-byte units whatever the file system's block size, and includes
// the indirect blocks that map a large file: the space the file really takes.
constexpr std::int64_t kStatBlockBytes = 512;

EntrySizes sizesFromStat(const struct stat& info) {
  if (S_ISDIR(info.st_mode)) return {};
  return EntrySizes{static_cast<std::int64_t>(info.st_blocks) * kStatBlockBytes,
                    static_cast<std::int64_t>(info.st_size)};
}

class LinuxFileSizes final : public FileSizes {
 public:
  bool forEachEntry(const std::filesystem::path& folder,
                    const std::function<void(const EntrySizes&)>& visit) const override {
    // Depth-first over an explicit stack of folder paths: one directory handle open at a
    // time, so a deep tree neither exhausts descriptors nor the call stack. Each entry is
    // looked up relative to its open folder, never followed if it is a link.
    std::vector<std::string> pending{folder.string()};
    bool first = true;
    while (!pending.empty()) {
      std::string current = std::move(pending.back());
      pending.pop_back();
      // The walked folder itself may be reached through a link; the folders below it are
      // opened without following one, should an entry have been swapped for a link since.
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW);
      int fd = open(current.c_str(), flags);
      DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
      if (!dir && fd >= 0) close(fd);
      if (!dir) {
        if (first) return false;
        continue;
      }
      first = false;
      int dirFd = dirfd(dir);
      while (const dirent* entry = readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
          visit(EntrySizes{});
          continue;
        }
        if (S_ISDIR(info.st_mode)) pending.push_back(current + "/" + std::string(name));
        visit(sizesFromStat(info));
      }
      closedir(dir);
    }
    return true;
  }

  std::optional<EntrySizes> sizes(const std::filesystem::path& path) const override {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return std::nullopt;
    return sizesFromStat(info);
  }
};

std::atomic<const FileSizes*> currentSizes{nullptr};

}  // namespace

const FileSizes& FileSizes::system() {
  static const LinuxFileSizes instance;
  return instance;
}

const FileSizes& FileSizes::current() {
  const FileSizes* sizes = currentSizes.load(std::memory_order_acquire);
  return sizes ? *sizes : system();
}

void FileSizes::setCurrent(const FileSizes* sizes) { currentSizes.store(sizes, std::memory_order_release); }

ScopedFileSizes::ScopedFileSizes(const FileSizes& sizes) : previous_(&FileSizes::current()) {
  FileSizes::setCurrent(&sizes);
}

ScopedFileSizes::~ScopedFileSizes() { FileSizes::setCurrent(previous_ == &FileSizes::system() ? nullptr : previous_); }

}  // namespace vorn
