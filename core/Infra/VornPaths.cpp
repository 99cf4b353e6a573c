#include "Infra/VornPaths.hpp"

#include "Platform/StandardFolders.hpp"

namespace vorn::VornPaths {

std::filesystem::path applicationSupport() {
  return StandardFolders::current().applicationSupportDirectory() / "Vorn";
}

std::filesystem::path sessionsRoot() { return applicationSupport() / "sessions"; }

std::filesystem::path logsRoot() { return StandardFolders::current().libraryDirectory() / "Logs" / "Vorn"; }

}  // namespace vorn::VornPaths
