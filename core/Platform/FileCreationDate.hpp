#pragma once
// When a file or folder was created, as the file system records it (the birth time).
// Safe to call from any thread; never throws.

#include <chrono>
#include <filesystem>
#include <optional>

namespace vorn {

// The creation time of `path` (symbolic links followed); none when the path does not
// exist or the file system keeps no creation time.
std::optional<std::chrono::system_clock::time_point> fileCreationDate(const std::filesystem::path& path);

}  // namespace vorn
