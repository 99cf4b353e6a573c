#include <sstream>
#include <string>

#include "Platform/FileSystem.hpp"
#include "Platform/ProcessInfo.hpp"
#include "Platform/UserDirectories.hpp"

namespace vorn {

namespace {

std::filesystem::path configHome(const ProcessInfo& process) {
  if (auto value = process.environment("XDG_CONFIG_HOME"); value && !value->empty() && value->front() == '/') {
    return *value;
  }
  return process.homeDirectory() / ".config";
}

// The value of one line `NAME="value"`, with shell-style backslash escapes undone; none
// when the line is not of that shape.
std::optional<std::string> quotedValue(const std::string& line, const std::string& name) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos || line.compare(start, name.size(), name) != 0) return std::nullopt;
  size_t position = start + name.size();
  if (line.compare(position, 2, "=\"") != 0) return std::nullopt;
  position += 2;
  std::string value;
  for (; position < line.size(); ++position) {
    char c = line[position];
    if (c == '"') return value;
    if (c == '\\' && position + 1 < line.size()) c = line[++position];
    value += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> userDownloadsDirectory(const ProcessInfo& process) {
  // A file of a few lines; one that cannot be read (or is no regular file, or is huge)
  // names no folder.
  std::istringstream in;
  try {
    in.str(readFile(configHome(process) / "user-dirs.dirs", 64u << 10));
  } catch (const std::filesystem::filesystem_error&) {
  }
  std::string line;
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    if (auto value = quotedValue(line, "XDG_DOWNLOAD_DIR")) found = value;  // the last entry wins
  }
  if (!found) return std::nullopt;
  const std::string& value = *found;
  if (value.rfind("$HOME", 0) == 0) {
    std::string rest = value.substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX" is no folder of the home
    while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
    // A folder equal to the home folder means the user switched the entry off.
    if (rest.empty()) return std::nullopt;
    return process.homeDirectory() / rest;
  }
  if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace vorn
