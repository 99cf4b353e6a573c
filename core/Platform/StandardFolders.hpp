#pragma once
// The current user's standard folders. On Linux they follow the XDG base directories:
// the folder for application data is $XDG_DATA_HOME (default ~/.local/share) and the
// user's library folder, where logs and state live, is $XDG_STATE_HOME (default
// ~/.local/state). Asking creates nothing on disk.
//
// Code reaches them through StandardFolders::current() (see ScopedStandardFolders). Safe
// to call from any thread; the environment is read at each call.

#include <filesystem>

namespace vorn {

class StandardFolders {
 public:
  virtual ~StandardFolders() = default;

  // The folder under which applications keep their data (absolute, never empty).
  virtual std::filesystem::path applicationSupportDirectory() const = 0;
  // The user's library folder, under which logs live in "Logs" (absolute, never empty).
  virtual std::filesystem::path libraryDirectory() const = 0;

  // The instance in force: the real user's folders unless a test has put a fake in place.
  static const StandardFolders& current();
  // The real user's folders, from the environment of ProcessInfo::current().
  static const StandardFolders& system();

 private:
  friend class ScopedStandardFolders;
  static void setCurrent(const StandardFolders* folders);
};

// Puts a StandardFolders in force for its lifetime, restoring the previous one after.
// Tests only; not for use while other threads read StandardFolders::current().
class ScopedStandardFolders {
 public:
  explicit ScopedStandardFolders(const StandardFolders& folders);
  ~ScopedStandardFolders();
  ScopedStandardFolders(const ScopedStandardFolders&) = delete;
  ScopedStandardFolders& operator=(const ScopedStandardFolders&) = delete;

 private:
  const StandardFolders* previous_;
};

}  // namespace vorn
