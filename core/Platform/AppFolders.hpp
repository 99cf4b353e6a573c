#pragma once
// The program's own folders: the one place that says where on a Linux system it keeps
// what. One folder named "vorn" under each base folder of StandardFolders::current():
//
//   data()    $XDG_DATA_HOME/vorn    the library (the default library folder)
//   config()  $XDG_CONFIG_HOME/vorn  settings (defaults.json) and keys (keychain/)
//   state()   $XDG_STATE_HOME/vorn   logs (logs/) and crash reports (crash-reports/)
//   cache()   $XDG_CACHE_HOME/vorn   what may be rebuilt at will (nothing yet)
//
// Earlier builds kept the library in $XDG_DATA_HOME/Vorn, the logs in
// $XDG_STATE_HOME/Logs/Vorn and crash reports in $XDG_STATE_HOME/Logs/DiagnosticReports.
// Each of those is a Place: where it lives now and where it lived before. The application
// moves them once, at launch (FolderRelocation, core/Infra); until it has, inUse() keeps
// naming the earlier folder, so a library that was never moved is still found.
//
// Everything here is computed at each call; asking creates nothing. Any thread.

#include <filesystem>
#include <string_view>

namespace vorn {

class StandardFolders;

namespace AppFolders {

inline constexpr std::string_view name = "vorn";

std::filesystem::path data();
std::filesystem::path config();
std::filesystem::path state();
std::filesystem::path cache();
// config() of the base folders `folders` names.
std::filesystem::path config(const StandardFolders& folders);

// A folder of the program's and the folder an earlier build kept the same thing in.
struct Place {
  std::filesystem::path now;
  std::filesystem::path earlier;
};

// data(), and before it $XDG_DATA_HOME/Vorn.
Place library();
// state()/logs, and before it $XDG_STATE_HOME/Logs/Vorn.
Place logs();
// state()/crash-reports, and before it $XDG_STATE_HOME/Logs/DiagnosticReports.
Place crashReports();

// The folder that holds a Place's content: `now`, unless only `earlier` exists (its
// move has not happened or has failed). Reads the file system; never fails.
std::filesystem::path inUse(const Place& place);

}  // namespace AppFolders

}  // namespace vorn
