#include <atomic>
#include <filesystem>
#include <system_error>

#include "Platform/MainBundle.hpp"
#include "Platform/ProcessInfo.hpp"

namespace vorn {

namespace {

// Programs here are plain executables: no bundle folder wraps them and they have no
// identifier of their own. In the build tree what ships with them lies in the folder
// beside them; installed (make install), a program in <prefix>/bin keeps its resources in
// <prefix>/share/vorn, which is then its resource folder. Their version and build number
// are fixed when the build is configured (core/Platform/CMakeLists.txt).
class LinuxMainBundle final : public MainBundle {
 public:
  std::filesystem::path bundlePath() const override { return executablePath().parent_path(); }
  std::optional<std::filesystem::path> resourcePath() const override {
    const std::filesystem::path executable = executablePath();
    if (executable.empty()) return std::nullopt;
    std::filesystem::path shared = executable.parent_path().parent_path() / "share" / "vorn";
    std::error_code error;
    if (!std::filesystem::is_directory(shared, error)) return std::nullopt;
    return shared;
  }
  // The real process even while a test fakes ProcessInfo: the resources that ship with
  // the program lie beside its actual executable. Tests relocate a MainBundle instead.
  std::filesystem::path executablePath() const override { return ProcessInfo::system().executablePath(); }
  std::optional<std::string> bundleIdentifier() const override { return std::nullopt; }
  std::optional<nlohmann::json> infoDictionary() const override {
    return nlohmann::json{{"CFBundleShortVersionString", VORN_VERSION}, {"CFBundleVersion", VORN_BUILD_NUMBER}};
  }
};

std::atomic<const MainBundle*> currentBundle{nullptr};

}  // namespace

const MainBundle& MainBundle::system() {
  static const LinuxMainBundle instance;
  return instance;
}

const MainBundle& MainBundle::current() {
  const MainBundle* bundle = currentBundle.load(std::memory_order_acquire);
  return bundle ? *bundle : system();
}

void MainBundle::setCurrent(const MainBundle* bundle) { currentBundle.store(bundle, std::memory_order_release); }

ScopedMainBundle::ScopedMainBundle(const MainBundle& bundle) : previous_(&MainBundle::current()) {
  MainBundle::setCurrent(&bundle);
}

ScopedMainBundle::~ScopedMainBundle() {
  MainBundle::setCurrent(previous_ == &MainBundle::system() ? nullptr : previous_);
}

}  // namespace vorn
