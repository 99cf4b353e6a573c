#include "Diagnostics/DiagnosticsManifest.hpp"

#include <algorithm>
#include <string>

#include "Infra/Text/Unicode.hpp"

namespace vorn::DiagnosticsManifest {

namespace {

// The text after the last dot of the last path component, in lower case; empty
// without a dot. Trailing slashes do not end the component: "x.db/" names "x.db".
std::string lowercasedExtension(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return Unicode::lowercased(last.substr(dot + 1));
}

}  // namespace

bool isAllowed(std::string_view name) {
  if (name.starts_with('/') || name.find("..") != std::string_view::npos) return false;
  const bool listed = std::find(allowedFiles.begin(), allowedFiles.end(), name) != allowedFiles.end() ||
                      std::any_of(allowedDirectories.begin(), allowedDirectories.end(), [&](std::string_view folder) {
                        return name.size() > folder.size() && name.starts_with(folder);
                      });
  if (!listed) return false;
  const std::string extension = lowercasedExtension(name);
  return std::find(bannedExtensions.begin(), bannedExtensions.end(), extension) == bannedExtensions.end();
}

}  // namespace vorn::DiagnosticsManifest
