/*
 * Answers questions about the running process and its machine from the environment, /proc, /sys,
 * os-release files, uname and sysconf. Values are read afresh on each call, and most lookups have
 * a fallback or an empty answer for when a source fails. The helpers at the top read and parse the
 * small text files. A process-wide pointer, null for the real process, lets ScopedProcessInfo put
 * another ProcessInfo in place for a while.
 */
#include <errno.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "Platform/FileSystem.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

// The system's small description files (/etc/os-release and the like); anything larger
// than this is not one.
constexpr std::uintmax_t kSystemFileReadLimit = 1u << 20;

// Turns an exception from readFile into nullopt, so a caller can go on to its next source.
std::optional<std::string> wholeFile(const char* path) {
  try {
    return readFile(path, kSystemFileReadLimit);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  // For " ab\n" first is 1 and the last kept index 2, so the length is 2 - 1 + 1 = 2. Text of
  // nothing but whitespace has already returned empty.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The value of `key` in an os-release file: KEY=value, the value optionally in single or
// double quotes, in which a backslash escapes the next character.
std::optional<std::string> osReleaseValue(std::string_view file, std::string_view key) {
  std::istringstream lines{std::string(file)};
  for (std::string line; std::getline(lines, line);) {
    std::string_view text = trimmed(line);
    // Requiring '=' right after the key keeps NAME from matching a line such as NAME_X=1. The size
    // test must come before the index, which would otherwise run past the end of a line holding
    // just the key.
    if (!text.starts_with(key) || text.size() <= key.size() || text[key.size()] != '=') continue;
    std::string_view raw = text.substr(key.size() + 1);
    // At least two characters are needed, or a lone quote would count as both the opening and the
    // closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
      raw = raw.substr(1, raw.size() - 2);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Skips the backslash and keeps what follows, so a\$b becomes a$b; a backslash at the very
        // end has nothing to escape and stays.
        if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
      return value;
    }
    return std::string(raw);
  }
  return std::nullopt;
}

std::optional<utsname> kernelNames() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  return names;
}

class LinuxProcessInfo final : public ProcessInfo {
 public:
  std::string processName() const override {
    // glibc keeps the basename of argv[0]; unlike /proc/self/comm it is not cut at 15 bytes.
    return program_invocation_short_name ? program_invocation_short_name : "";
  }

  // A variable that is set but empty comes back as an empty string, not nullopt; the folder
  // lookups below treat empty as unset.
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
    // An unreadable link gives an empty path, which callers have to check for.
    return error ? std::filesystem::path{} : path;
  }

  std::filesystem::path homeDirectory() const override {
    const char* home = std::getenv("HOME");
    if (home && *home) return home;
    // Without a usable HOME, the password database entry of the real user ID decides, and the root
    // folder is the last resort.
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
  }

  std::int32_t processIdentifier() const override { return static_cast<std::int32_t>(getpid()); }
  std::string operatingSystemVersionString() const override {
    // The file in /etc takes precedence over the one in /usr/lib. A file that is unreadable, or
    // whose PRETTY_NAME is missing or empty, passes the search on, and finally the kernel's name
    // and release are joined, as in "Linux 6.1.0".
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (auto file = wholeFile(path)) {
        if (auto name = osReleaseValue(*file, "PRETTY_NAME"); name && !name->empty()) return *name;
      }
    }
    if (auto names = kernelNames()) return std::string(names->sysname) + " " + names->release;
    return "Linux";
  }

  std::uint64_t physicalMemory() const override {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1, which the unsigned casts below would turn into a huge number;
    // 0 stands for unknown. Otherwise 262144 pages of 4096 bytes give 1 GiB.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  }

  std::int64_t processorCount() const override {
    // Counts configured processors, including those offline, and reports at least 1 even if the
    // query fails.
    const long count = ::sysconf(_SC_NPROCESSORS_CONF);
    return count > 0 ? count : 1;
  }

  double systemUptime() const override {
    timespec now{};
    // On Linux this clock leaves out time spent suspended.
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

  // Maps three sysctl-style names to their Linux sources: two to uname fields, one to the DMI
  // product name. Any other name gives nullopt.
  std::optional<std::string> kernelVariable(std::string_view name) const override {
    if (name == "kern.osrelease" || name == "hw.machine") {
      auto names = kernelNames();
      if (!names) return std::nullopt;
      return std::string(name == "hw.machine" ? names->machine : names->release);
    }
    if (name == "hw.model") {
      auto product = wholeFile("/sys/class/dmi/id/product_name");
      if (!product) return std::nullopt;
      // The sysfs text ends in a newline, which must not become part of the model name.
      return std::string(trimmed(*product));
    }
    return std::nullopt;
  }
};

std::atomic<const ProcessInfo*> currentInfo{nullptr};

}  // namespace

const ProcessInfo& ProcessInfo::system() {
  // Never destroyed: code may log (which names folders from the environment) from static
  // destructors, after main has returned.
  static const LinuxProcessInfo* const instance = new LinuxProcessInfo;
  return *instance;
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
  // Storing null for the system instance returns to the unset state, in which current() looks up
  // system() itself.
  ProcessInfo::setCurrent(previous_ == &ProcessInfo::system() ? nullptr : previous_);
}

}  // namespace vorn
