/*
 * Reads a file's birth time through statx, following links, and gives nullopt when the call fails
 * or reports no birth time.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "Platform/FileCreationDate.hpp"

namespace vorn {

std::optional<std::chrono::system_clock::time_point> fileCreationDate(const std::filesystem::path& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return std::nullopt;
  // statx can succeed on a file system that keeps no birth time; only the returned mask tells.
  if (!(info.stx_mask & STATX_BTIME)) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(info.stx_btime.tv_sec) +
                                                                      std::chrono::nanoseconds(info.stx_btime.tv_nsec)));
}

}  // namespace vorn
