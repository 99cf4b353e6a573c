#pragma once
// Facts about the running process: its name, its environment, where it runs from.
// Code reads them through ProcessInfo::current(), which tests replace with a
// FakeProcessInfo (see ScopedProcessInfo). Safe to call from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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
