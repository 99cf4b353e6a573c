#pragma once
// The system's standard folders. Computed from StandardFolders::current() at each call;
// asking creates nothing on disk. Safe on any thread.
//
//   applicationSupport  the default library folder: <application data>/Vorn
//                       (on Linux ~/.local/share/Vorn)
//   sessionsRoot        applicationSupport/sessions, where recording sessions live
//   logsRoot            <user library>/Logs/Vorn (on Linux ~/.local/state/Logs/Vorn),
//                       the folder of the rolling log file

#include <filesystem>

namespace vorn::VornPaths {

std::filesystem::path applicationSupport();
std::filesystem::path sessionsRoot();
std::filesystem::path logsRoot();

}  // namespace vorn::VornPaths
