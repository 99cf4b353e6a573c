#pragma once
// Facts about the running process and the machine it runs on: its name, its environment,
// where it runs from; the operating system, memory, processors, uptime and a few kernel
// variables.
// Code reads them through ProcessInfo::current(), which tests replace with a
// FakeProcessInfo (see ScopedProcessInfo). Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

class ProcessInfo {
 public:
  virtual ~ProcessInfo() = default;

  // The process's name as started (the last component of argv[0]), not the 15-byte
  // kernel command name.
  virtual std::string processName() const = 0;
  // The value of an environment variable; none when it is not set.
  virtual std::optional<std::string> environment(const std::string& name) const = 0;
  // The folder for temporary files ($TMPDIR, else /tmp).
  virtual std::filesystem::path temporaryDirectory() const = 0;
  // The absolute path of the running executable; empty when it cannot be found.
  virtual std::filesystem::path executablePath() const = 0;
  // The current user's home folder ($HOME, else the password database).
  virtual std::filesystem::path homeDirectory() const = 0;
  // The process id.
  virtual std::int32_t processIdentifier() const = 0;
  // The identifier of the application bundle the process runs from; none for a bare
  // executable, which every Linux program is.
  virtual std::optional<std::string> bundleIdentifier() const { return std::nullopt; }

  // The operating system's name and version for people: PRETTY_NAME of /etc/os-release
  // ("Debian GNU/Linux 12 (bookworm)"), else the kernel's name and release.
  virtual std::string operatingSystemVersionString() const = 0;
  // The installed memory in bytes.
  virtual std::uint64_t physicalMemory() const = 0;
  // The number of processors the system is configured with.
  virtual std::int64_t processorCount() const = 0;
  // Seconds since the system started, not counting time suspended.
  virtual double systemUptime() const = 0;
  // The bytes of a kernel variable by its dotted name; none when there is no such
  // variable or it cannot be read. Linux answers three: "kern.osrelease" (the kernel
  // release) and "hw.machine" (the architecture) from uname, and "hw.model" (the
  // machine's product name, trimmed) from the firmware tables.
  virtual std::optional<std::string> kernelVariable(std::string_view name) const = 0;

  // The instance in force: the real process unless a test has put a fake in place.
  static const ProcessInfo& current();
  // The real process's facts.
  static const ProcessInfo& system();

 private:
  friend class ScopedProcessInfo;
  static void setCurrent(const ProcessInfo* info);
};

// Puts a ProcessInfo in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read ProcessInfo::current().
class ScopedProcessInfo {
 public:
  explicit ScopedProcessInfo(const ProcessInfo& info);
  ~ScopedProcessInfo();
  ScopedProcessInfo(const ScopedProcessInfo&) = delete;
  ScopedProcessInfo& operator=(const ScopedProcessInfo&) = delete;

 private:
  const ProcessInfo* previous_;
};

}  // namespace vorn
