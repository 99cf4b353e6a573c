#pragma once
// The current user's base folders, as the XDG base-directory rules name them: each is the
// variable's value when it names an absolute folder (an empty or relative value is
// invalid and ignored), otherwise the default under the home folder. Asking creates
// nothing on disk. The program's own folders under them are in AppFolders.hpp.
//
// Code reaches them through StandardFolders::current() (see ScopedStandardFolders). Safe
// to call from any thread; the environment is read at each call.

#include <filesystem>
#include <memory>

namespace vorn {

class ProcessInfo;

class StandardFolders {
 public:
  virtual ~StandardFolders() = default;

  // Each absolute and never empty.
  // $XDG_DATA_HOME, default ~/.local/share: data the user keeps.
  virtual std::filesystem::path dataHome() const = 0;
  // $XDG_CONFIG_HOME, default ~/.config: settings.
  virtual std::filesystem::path configHome() const = 0;
  // $XDG_STATE_HOME, default ~/.local/state: logs and state worth keeping across runs.
  virtual std::filesystem::path stateHome() const = 0;
  // $XDG_CACHE_HOME, default ~/.cache: what may be deleted at any time.
  virtual std::filesystem::path cacheHome() const = 0;

  // The instance in force: the real user's folders unless a test has put a fake in place.
  static const StandardFolders& current();
  // The real user's folders, from the environment of ProcessInfo::current().
  static const StandardFolders& system();
  // The folders the environment of `process` names.
  static std::unique_ptr<StandardFolders> of(const ProcessInfo& process);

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
