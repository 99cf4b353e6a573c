// makePrivate against a link put in a file's place between its look at the file and the
// change of its mode: what the link points to is another of the user's files, outside the
// folder, and must keep its mode. This binary takes over the C library's fstatat to plant
// the link at exactly that moment, so it stands alone; every other call goes straight
// through. The same walk where /proc is not mounted (a chroot, a sandbox) still narrows
// every file.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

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

// What makePrivate reported it could not narrow, one "<relative path> <errno>" per line.
std::string reports;

void recordReport(const fs::path&, const fs::path& relative, std::error_code error) {
  reports += relative.string() + " " + std::to_string(error.value()) + "\n";
}

void arm(const fs::path& entry, const fs::path& target) {
  {
    std::lock_guard lock(swap.mutex);
    swap.name = entry.filename().string();
    swap.entry = entry.string();
    swap.target = target.string();
  }
  armed = true;
}

TEST(MakePrivate, ALinkPutInAFilesPlaceWhileItWalksIsNotFollowed) {
  testing::ScopedUmask mask(022);
  TempFolder temp;
  const fs::path root = temp.folder("library");
  const fs::path file = temp.write("library/vorn.sqlite", "db");
  const fs::path kept = temp.write("library/notes.txt", "notes");
  const fs::path outside = temp.write("elsewhere/shared.txt", "the user's, readable by others on purpose");
  ASSERT_EQ(modeOf(file), 0644u);
  arm(file, outside);
  reports.clear();
  setNotMadePrivateObserver(&recordReport);

  makePrivate(root);
  setNotMadePrivateObserver(nullptr);
  ASSERT_FALSE(armed) << "the walk looked at the file";
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(modeOf(outside), 0644u) << "the file the link points to keeps its mode";
  EXPECT_EQ(modeOf(kept), 0600u);
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(reports, "vorn.sqlite " + std::to_string(ELOOP) + "\n") << "reported once, by its place in the folder";
}

// The child's exit status when it may not make a mount namespace of its own.
constexpr int kNoNamespace = 77;

TEST(MakePrivate, NarrowsFilesWhereProcIsNotMountedAndStillFollowsNoLink) {
  testing::ScopedUmask mask(022);
  TempFolder temp;
  const fs::path root = temp.folder("library");
  const fs::path notes = temp.write("library/notes.txt", "notes");
  const fs::path clip = temp.write("library/sessions/A/mic.caf", "audio");
  const fs::path swapped = temp.write("library/sessions/A/system.caf", "audio");
  // Its owner may write it but not read it; others may read it.
  const fs::path writeOnly = temp.write("library/sessions/A/partial.caf", "audio");
  ASSERT_EQ(::chmod(writeOnly.c_str(), 0244), 0);
  const fs::path outside = temp.write("elsewhere/shared.txt", "the user's, readable by others on purpose");

  // The walk runs in a child with a mount namespace of its own, where an empty tmpfs hides
  // /proc; it gives up root's right to open what its mode forbids, and sends back what
  // it reported.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
      ::_exit(kNoNamespace);
    }
    if (::access("/proc/self/fd", F_OK) == 0) ::_exit(1);
    testing::dropReadOverride();
    arm(swapped, outside);
    reports.clear();
    setNotMadePrivateObserver(&recordReport);
    makePrivate(root);
    if (armed) reports += "the walk never looked at the swapped file\n";
    (void)!::write(channel[1], reports.data(), reports.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string reported;
  char buffer[256];
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) reported.append(buffer, count);
  ::close(channel[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace of its own here, so /proc cannot be hidden";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "/proc was still visible in the child";

  EXPECT_EQ(modeOf(notes), 0600u);
  EXPECT_EQ(modeOf(clip), 0600u);
  EXPECT_EQ(modeOf(writeOnly), 0200u);
  EXPECT_EQ(modeOf(root / "sessions"), 0700u);
  EXPECT_EQ(modeOf(root / "sessions/A"), 0700u);
  EXPECT_EQ(modeOf(root), 0700u);
  ASSERT_TRUE(fs::is_symlink(swapped));
  EXPECT_EQ(modeOf(outside), 0644u) << "the file the link points to keeps its mode";
  EXPECT_EQ(reported, "sessions/A/system.caf " + std::to_string(ELOOP) + "\n");
}

}  // namespace
}  // namespace vorn
