#pragma once
// A path inside a folder the program manages (a model pack's folder), reached from that
// folder one part at a time and never through a symbolic link: every folder on the way,
// and the last part itself, is opened from the one before with O_NOFOLLOW (openat), as
// tar does to stay inside the folder it extracts into. A link found below the folder (a
// linked subfolder, a file that is a link) fails with ELOOP instead of leading elsewhere,
// and a file where a folder belongs with ENOTDIR. The folder itself is taken as given:
// a link to it is followed, so a whole folder moved to another disk still works.
//
// FileIO's ...Below operations write through one, ReadableFile and regularFileSize read
// through one (core/Platform/FileIO.hpp, FileSystem.hpp).

#include <filesystem>
#include <string_view>
#include <utility>

namespace vorn {

struct PathBelow {
  std::filesystem::path folder;
  // Relative to `folder`, each part a name: an absolute path, an empty part, "." or ".."
  // fails with EINVAL when the path is used.
  std::filesystem::path relative;

  PathBelow(std::filesystem::path folder, std::filesystem::path relative)
      : folder(std::move(folder)), relative(std::move(relative)) {}

  // `file` in its own folder: only its last part is kept from following a link.
  static PathBelow inFolderOf(const std::filesystem::path& file) { return {file.parent_path(), file.filename()}; }

  // The joined path, for messages and logs.
  std::filesystem::path full() const { return folder / relative; }

  // The same path with `suffix` added to its last part ("a/model.bin" → "a/model.bin.partial").
  PathBelow withSuffix(std::string_view suffix) const {
    std::filesystem::path changed = relative;
    changed += suffix;
    return {folder, std::move(changed)};
  }

  friend bool operator==(const PathBelow&, const PathBelow&) = default;
};

}  // namespace vorn
