#pragma once
// Executable files for the installer tests: laying one out, reading its permission bits.

#include <sys/stat.h>

#include <filesystem>

#include "support/Files.hpp"

namespace vorn::testing {

// Creates `file` as a small script with the given permission bits.
inline void writeProgram(const std::filesystem::path& file, mode_t mode = 0755) {
  writeFile(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), mode);
}

inline mode_t permissionsOf(const std::filesystem::path& file) {
  struct stat info {};
  ::stat(file.c_str(), &info);
  return info.st_mode & 07777;
}

}  // namespace vorn::testing
