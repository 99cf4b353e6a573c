/*
 * Makes a path absolute, normalizes it by name, then drops a trailing separator, except on a bare
 * root, which has no relative part.
 */
#include "Audio/NormalPath.hpp"

#include <system_error>

namespace vorn {

std::filesystem::path normalPath(const std::filesystem::path& path) {
  if (path.empty()) return path;
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  if (absolute.empty()) absolute = path;
  std::filesystem::path normal = absolute.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace vorn
