/*
 * Builds the program's per-user folders by appending its name to the base folders of the current
 * StandardFolders, which are asked for again on each call. Three of them are paired with an
 * earlier location, and inUse() looks at the disk to choose between the two. Nothing is created
 * here.
 */
#include "Platform/AppFolders.hpp"

#include <system_error>

#include "Platform/StandardFolders.hpp"

namespace vorn::AppFolders {

namespace {

const StandardFolders& folders() { return StandardFolders::current(); }

// A lookup that fails, for example under an unreadable parent folder, counts as absent instead of
// throwing.
bool present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::filesystem::path data() { return folders().dataHome() / name; }
std::filesystem::path config() { return config(folders()); }
std::filesystem::path config(const StandardFolders& base) { return base.configHome() / name; }
std::filesystem::path state() { return folders().stateHome() / name; }
std::filesystem::path cache() { return folders().cacheHome() / name; }

Place library() { return {data(), folders().dataHome() / "Vorn"}; }
Place logs() { return {state() / "logs", folders().stateHome() / "Logs" / "Vorn"}; }
Place crashReports() { return {state() / "crash-reports", folders().stateHome() / "Logs" / "DiagnosticReports"}; }

// The earlier folder is chosen only when it exists and the present one does not; with both or
// neither, the present one wins.
std::filesystem::path inUse(const Place& place) {
  return !present(place.now) && present(place.earlier) ? place.earlier : place.now;
}

}  // namespace vorn::AppFolders
