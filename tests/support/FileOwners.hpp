#pragma once
// File modes and owners in tests: a umask in force for a scope, a path's permission bits,
// the other user ("nobody") that a test running as root hands files to, to stand for
// another local user, and a thread on which root may not read what it is not allowed to.

#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace vorn::testing {

// Puts `mask` in force as the process's umask, restoring the one before on destruction.
// The umask is the whole process's: only for a test that runs alone in its process (as
// ctest runs every test here) and starts no thread that creates files meanwhile.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits (with set-id and sticky) of what `path` names, links not followed;
// none when it does not exist.
inline std::optional<mode_t> modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

// The user id of "nobody", to give files to another user; none unless this process runs
// as root (only root may give a file away) and the user exists.
inline std::optional<uid_t> otherUser() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("nobody");
  if (entry == nullptr) return std::nullopt;
  return entry->pw_uid;
}

// Gives `path` (a link itself, not what it points to) to `user`. True when it worked.
inline bool giveTo(const std::filesystem::path& path, uid_t user) {
  return ::lchown(path.c_str(), user, static_cast<gid_t>(-1)) == 0;
}

// Takes from the calling thread (only) the capabilities that let root read what it may
// not, so that a file without read permission means the same for root as for anyone.
inline void dropReadOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    data[capability / 32].effective &= ~(1u << (capability % 32));
  }
  ::syscall(SYS_capset, &header, data);
}

}  // namespace vorn::testing
