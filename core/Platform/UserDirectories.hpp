#pragma once
// The user's well-known folders that desktop environments name in
// $XDG_CONFIG_HOME/user-dirs.dirs (XDG_CONFIG_HOME defaults to ~/.config), such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads". Reads the file at each call; creates nothing.
// Any thread.

#include <filesystem>
#include <optional>

namespace vorn {

class ProcessInfo;

// The Downloads folder the user's desktop configuration names, or none when it names
// none (no file, no entry, or an entry that is neither absolute nor under $HOME).
std::optional<std::filesystem::path> userDownloadsDirectory(const ProcessInfo& process);

}  // namespace vorn
