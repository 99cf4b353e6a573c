// makePrivate against a link put in a file's place between its look at the file and the
// change of its mode: what the link points to is another of the user's files, outside the
// folder, and must keep its mode. This binary takes over the C library's fstatat to plant
// the link at exactly that moment, so it stands alone; every other call goes straight
// through.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "Platform/FileSystem.hpp"
#include "support/FileOwners.hpp"
#include "support/TempFolder.hpp"

namespace {

// The entry to swap: after the next fstatat of `name` (relative to any folder), `entry`
// is replaced by a symbolic link to `target`.
struct Swap {
  std::mutex mutex;
  std::string name;
  std::string entry;
  std::string target;
};
Swap swap;
std::atomic<bool> armed{false};

}  // namespace

extern "C" int fstatat(int folder, const char* path, struct stat* info, int flags) noexcept {
  using Real = int (*)(int, const char*, struct stat*, int) noexcept;
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fstatat"));
  const int result = real(folder, path, info, flags);
  if (armed.load()) {
    const int saved = errno;
    std::lock_guard lock(swap.mutex);
    if (swap.name == path && armed.exchange(false)) {
      ::unlink(swap.entry.c_str());
      if (::symlink(swap.target.c_str(), swap.entry.c_str()) != 0) std::abort();
    }
    errno = saved;
  }
  return result;
}

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::TempFolder;

TEST(MakePrivate, ALinkPutInAFilesPlaceWhileItWalksIsNotFollowed) {
  testing::ScopedUmask mask(022);
  TempFolder temp;
  const fs::path root = temp.folder("library");
  const fs::path file = temp.write("library/vorn.sqlite", "db");
  const fs::path kept = temp.write("library/notes.txt", "notes");
  const fs::path outside = temp.write("elsewhere/shared.txt", "the user's, readable by others on purpose");
  ASSERT_EQ(modeOf(file), 0644u);
  {
    std::lock_guard lock(swap.mutex);
    swap.name = "vorn.sqlite";
    swap.entry = file.string();
    swap.target = outside.string();
  }
  armed = true;

  makePrivate(root);
  ASSERT_FALSE(armed) << "the walk looked at the file";
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(modeOf(outside), 0644u) << "the file the link points to keeps its mode";
  EXPECT_EQ(modeOf(kept), 0600u);
  EXPECT_EQ(modeOf(root), 0700u);
}

}  // namespace
}  // namespace vorn
