#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

class LinuxProcessInfo final : public ProcessInfo {
 public:
  std::string processName() const override {
    // glibc keeps the basename of argv[0]; unlike /proc/self/comm it is not cut at 15 bytes.
    return program_invocation_short_name ? program_invocation_short_name : "";
  }

  std::optional<std::string> environment(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }

  std::filesystem::path temporaryDirectory() const override {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return tmp;
    return "/tmp";
  }

  std::filesystem::path executablePath() const override {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : path;
  }

  std::filesystem::path homeDirectory() const override {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
  }

  std::int32_t processIdentifier() const override { return static_cast<std::int32_t>(getpid()); }
};

std::atomic<const ProcessInfo*> currentInfo{nullptr};

}  // namespace

const ProcessInfo& ProcessInfo::system() {
  static const LinuxProcessInfo instance;
  return instance;
}

const ProcessInfo& ProcessInfo::current() {
  const ProcessInfo* info = currentInfo.load(std::memory_order_acquire);
  return info ? *info : system();
}

void ProcessInfo::setCurrent(const ProcessInfo* info) { currentInfo.store(info, std::memory_order_release); }

ScopedProcessInfo::ScopedProcessInfo(const ProcessInfo& info) : previous_(&ProcessInfo::current()) {
  ProcessInfo::setCurrent(&info);
}

ScopedProcessInfo::~ScopedProcessInfo() {
  ProcessInfo::setCurrent(previous_ == &ProcessInfo::system() ? nullptr : previous_);
}

}  // namespace vorn
