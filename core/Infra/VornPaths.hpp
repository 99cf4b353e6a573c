#pragma once
// The system's standard folders, as AppFolders (core/Platform/AppFolders.hpp) lays them
// out. Computed at each call; asking creates nothing on disk. Safe on any thread.
//
//   applicationSupport  the default library folder: $XDG_DATA_HOME/vorn
//                       (~/.local/share/vorn)
//   sessionsRoot        applicationSupport/sessions, where recording sessions live
//   logsRoot            $XDG_STATE_HOME/vorn/logs (~/.local/state/vorn/logs), the folder
//                       of the rolling log file
//
// A library or log folder of an earlier build that has not been moved yet (see
// FolderRelocation) is named instead of the new one while the new one does not exist.

#include <filesystem>

namespace vorn::VornPaths {

std::filesystem::path applicationSupport();
std::filesystem::path sessionsRoot();
std::filesystem::path logsRoot();

}  // namespace vorn::VornPaths
