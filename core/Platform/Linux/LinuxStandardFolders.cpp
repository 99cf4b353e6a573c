#include <atomic>

#include "Platform/ProcessInfo.hpp"
#include "Platform/StandardFolders.hpp"

namespace vorn {

namespace {

// The XDG base directories: the variable when it names an absolute folder (a relative
// value is invalid and ignored), otherwise the fallback under the home folder.
std::filesystem::path xdgFolder(const char* variable, const char* fallbackUnderHome) {
  const ProcessInfo& process = ProcessInfo::current();
  if (auto value = process.environment(variable); value && !value->empty()) {
    std::filesystem::path folder(*value);
    if (folder.is_absolute()) return folder.lexically_normal();
  }
  return (process.homeDirectory() / fallbackUnderHome).lexically_normal();
}

class LinuxStandardFolders final : public StandardFolders {
 public:
  std::filesystem::path applicationSupportDirectory() const override {
    return xdgFolder("XDG_DATA_HOME", ".local/share");
  }
  std::filesystem::path libraryDirectory() const override { return xdgFolder("XDG_STATE_HOME", ".local/state"); }
};

std::atomic<const StandardFolders*> currentFolders{nullptr};

}  // namespace

const StandardFolders& StandardFolders::system() {
  static const LinuxStandardFolders instance;
  return instance;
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
  StandardFolders::setCurrent(previous_ == &StandardFolders::system() ? nullptr : previous_);
}

}  // namespace vorn
