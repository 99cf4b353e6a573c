#pragma once
// One folder's direct contents with the attributes a caller sorts and filters by, read
// in one pass. Nothing here changes the file system. Safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct ListedEntry {
  // The folder joined with `name`.
  std::filesystem::path path;
  // The entry's name in the folder (its last path component).
  std::string name;
  // The attributes of what the entry names, symbolic links followed; none when they
  // cannot be read (a dangling link, an entry gone since the listing).
  std::optional<std::chrono::system_clock::time_point> modified;  // content modification
  std::optional<std::int64_t> size;                               // bytes; none for a folder
  bool isFolder = false;
};

// What a listing takes.
enum class ListedKinds {
  // Every entry, its attributes read through symbolic links.
  everything,
  // Only the regular files the current user owns, in a folder whose files may be
  // gathered for someone else (FileTrust::ownFileOnly, FileSystem.hpp): a symbolic link,
  // a folder, anything else and what another user owns are left out, and a folder that
  // is itself a link, or that another user owns or may write, is not listed at all.
  ownFilesOnly,
};

// The entries directly inside `folder` (no descent), in the order the file system lists
// them, leaving out hidden ones (names beginning with "."). None when `folder` cannot be
// listed: missing, unreadable or not a folder, or, for ownFilesOnly, open to others.
std::optional<std::vector<ListedEntry>> listFolder(const std::filesystem::path& folder,
                                                   ListedKinds kinds = ListedKinds::everything);

}  // namespace vorn
