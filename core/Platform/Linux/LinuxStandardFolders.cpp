/*
 * Finds the folders for a user's data, configuration, state and cache from the XDG environment
 * variables, with fixed places under the home folder as the fallback. One atomic pointer, shared
 * by the process, holds the replacement in use, and null there means the system instance.
 * ScopedStandardFolders swaps that pointer and puts the former value back, so nested scopes must
 * end in the reverse order of their creation.
 */
#include <atomic>

#include "Platform/ProcessInfo.hpp"
#include "Platform/StandardFolders.hpp"

namespace vorn {

namespace {

class LinuxStandardFolders final : public StandardFolders {
 public:
  // Reads the environment of `process`, or of ProcessInfo::current() at each call when
  // there is none.
  explicit LinuxStandardFolders(const ProcessInfo* process) : process_(process) {}

  std::filesystem::path dataHome() const override { return base("XDG_DATA_HOME", ".local/share"); }
  std::filesystem::path configHome() const override { return base("XDG_CONFIG_HOME", ".config"); }
  std::filesystem::path stateHome() const override { return base("XDG_STATE_HOME", ".local/state"); }
  std::filesystem::path cacheHome() const override { return base("XDG_CACHE_HOME", ".cache"); }

 private:
  std::filesystem::path base(const char* variable, const char* fallbackUnderHome) const {
    const ProcessInfo& process = process_ ? *process_ : ProcessInfo::current();
    // An unset variable, an empty one and a relative path all end at the fallback:
    // XDG_CACHE_HOME=cache gives .cache under the home folder, while /tmp/a/../b gives /tmp/b.
    if (auto value = process.environment(variable); value && !value->empty()) {
      std::filesystem::path folder(*value);
      if (folder.is_absolute()) return folder.lexically_normal();
    }
    return (process.homeDirectory() / fallbackUnderHome).lexically_normal();
  }

  const ProcessInfo* process_;
};

std::atomic<const StandardFolders*> currentFolders{nullptr};

}  // namespace

const StandardFolders& StandardFolders::system() {
  // Never destroyed: code may log (which names folders) from static destructors.
  static const LinuxStandardFolders* const instance = new LinuxStandardFolders(nullptr);
  return *instance;
}

std::unique_ptr<StandardFolders> StandardFolders::of(const ProcessInfo& process) {
  // The result keeps the address of `process`, which must therefore outlive it.
  return std::make_unique<LinuxStandardFolders>(&process);
}

const StandardFolders& StandardFolders::current() {
  const StandardFolders* folders = currentFolders.load(std::memory_order_acquire);
  return folders ? *folders : system();
}

void StandardFolders::setCurrent(const StandardFolders* folders) {
  currentFolders.store(folders, std::memory_order_release);
}

ScopedStandardFolders::ScopedStandardFolders(const StandardFolders& folders)
    : previous_(&StandardFolders::current()) {
  StandardFolders::setCurrent(&folders);
}

ScopedStandardFolders::~ScopedStandardFolders() {
  // Storing null for the system instance brings back the default state instead of pinning that
  // instance as a replacement.
  StandardFolders::setCurrent(previous_ == &StandardFolders::system() ? nullptr : previous_);
}

}  // namespace vorn
