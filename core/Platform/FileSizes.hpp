#pragma once
// How much room files take on disk. The storage figures and the model folders are
// measured through FileSizes::current(), which tests replace with a FakeFileSizes
// (see ScopedFileSizes). Nothing here changes the file system. Safe to call from any
// thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace vorn {

// The two sizes the file system knows of one entry. Either may be unknown.
struct EntrySizes {
  // The space the entry really occupies on disk, in bytes, its metadata included
  // (whole allocation blocks, so a one-byte file takes a full block).
  std::optional<std::int64_t> totalAllocatedSize;
  // The entry's length in bytes, as a reader of its content sees it.
  std::optional<std::int64_t> fileSize;

  friend bool operator==(const EntrySizes&, const EntrySizes&) = default;
};

class FileSizes {
 public:
  virtual ~FileSizes() = default;

  // Calls `visit` once for every entry below `folder`, at any depth and in no set order:
  // hidden entries included, symbolic links reported as themselves and never followed,
  // `folder` itself left out. Folders are walked into but report no sizes of their own.
  // A sub-folder that cannot be read is skipped with its contents. Returns false, without
  // visiting anything, when `folder` itself cannot be walked (missing, not a folder,
  // unreadable).
  virtual bool forEachEntry(const std::filesystem::path& folder,
                            const std::function<void(const EntrySizes&)>& visit) const = 0;

  // The sizes of the entry at `path` (a symbolic link is not followed); none when it is
  // missing or cannot be read. A folder reports no sizes.
  virtual std::optional<EntrySizes> sizes(const std::filesystem::path& path) const = 0;

  // The instance in force: the real file system unless a test has put a fake in place.
  static const FileSizes& current();
  // The real file system.
  static const FileSizes& system();

 private:
  friend class ScopedFileSizes;
  static void setCurrent(const FileSizes* sizes);
};

// Puts a FileSizes in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read FileSizes::current().
class ScopedFileSizes {
 public:
  explicit ScopedFileSizes(const FileSizes& sizes);
  ~ScopedFileSizes();
  ScopedFileSizes(const ScopedFileSizes&) = delete;
  ScopedFileSizes& operator=(const ScopedFileSizes&) = delete;

 private:
  const FileSizes* previous_;
};

}  // namespace vorn
