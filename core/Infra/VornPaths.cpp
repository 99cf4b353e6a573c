/*
 * Works out the folders from AppFolders on each call and stores nothing; the sessions folder lies
 * inside the library folder.
 */
#include "Infra/VornPaths.hpp"

#include "Platform/AppFolders.hpp"

namespace vorn::VornPaths {

std::filesystem::path applicationSupport() { return AppFolders::inUse(AppFolders::library()); }

std::filesystem::path sessionsRoot() { return applicationSupport() / "sessions"; }

std::filesystem::path logsRoot() { return AppFolders::inUse(AppFolders::logs()); }

}  // namespace vorn::VornPaths
