/*
 * Deletes the folders of recorded sessions and refuses any target it cannot place below the
 * sessions root. A stored session path is first reduced to its folder and resolved against the
 * root; `remove` then checks the result step by step before deleting. Its outcome separates a
 * folder that is gone, a refusal, which is logged, and a failure of the file system. `liesInside`
 * answers the containment question from the path text alone, and `removeRoot` deletes the root
 * itself.
 */
#include "Database/SessionFolders.hpp"

#include <algorithm>
#include <system_error>

#include "Infra/Logging/VornLog.hpp"
#include "Infra/SessionPlace.hpp"

namespace vorn::SessionFolders {

namespace fs = std::filesystem;

namespace {

// `path` without a trailing separator ("/a/b/" is "/a/b").
fs::path withoutTrailingSeparator(fs::path path) {
  // A path ending in a separator has an empty filename, and its parent is the same path without
  // it; "/" has no relative part and stays as it is.
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

// Compares whole components, not characters: with root "/s", "/s/1" is inside, but "/s" itself and
// "/sx/1" are not. Links and ".." are not resolved here, so callers normalise both paths first.
bool strictlyInside(const fs::path& folder, const fs::path& root) {
  auto [rootEnd, folderAt] = std::mismatch(root.begin(), root.end(), folder.begin(), folder.end());
  if (rootEnd != root.end()) return false;
  // A trailing empty component of the root ("/a/b/") matches nothing; skip it.
  return std::any_of(folderAt, folder.end(), [](const fs::path& part) { return !part.empty(); });
}

void logRefusal(LogStaticText reason, const fs::path& folder) {
  VornLog::persistence.error("deletion.folderRefused",
                             {{"reason", LogValue::literal(reason)}, {"path", LogValue::path(folder)}});
}

}  // namespace

fs::path folderOf(const std::string& sessionPath) {
  fs::path path = withoutTrailingSeparator(fs::path(sessionPath));
  // Both "/s/1/audio" and "/s/1/audio/" give "/s/1", so the whole session folder is meant and not
  // just its audio.
  if (path.filename() == "audio") return path.parent_path();
  return path;
}

fs::path placeOf(const std::string& sessionPath, const std::optional<fs::path>& root) {
  const fs::path folder = folderOf(sessionPath);
  return root ? SessionPlace::resolve(folder.string(), *root) : folder;
}

Removal remove(const std::string& sessionPath, const std::optional<fs::path>& root) {
  const fs::path folder = placeOf(sessionPath, root);
  std::error_code ec;
  if (!folder.is_absolute()) {
    logRefusal("relative", folder);
    return Removal::refused;
  }
  const fs::file_status status = fs::symlink_status(folder, ec);
  // Only a path that names nothing is gone; a folder that cannot be looked at (no
  // permission, an I/O error, a loop of links on the way) may well still be there.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return Removal::failed;
  // A missing folder counts as gone even without a root, so repeating a deletion succeeds.
  if (ec || !fs::exists(status)) return Removal::gone;
  if (!root) {
    logRefusal("noSessionsRoot", folder);
    return Removal::refused;
  }
  // A symbolic link could lead anywhere, another meeting's folder included.
  if (fs::is_symlink(status)) {
    logRefusal("symlink", folder);
    return Removal::refused;
  }
  // Root and folder are both resolved before comparing, so a link higher up cannot distort the
  // result: if "/s" links to "/data/s", "/s/1" is compared as "/data/s/1" against "/data/s".
  const fs::path resolvedRoot = fs::weakly_canonical(*root, ec);
  if (ec) {
    logRefusal("rootUnresolved", folder);
    return Removal::refused;
  }
  const fs::path resolved = fs::canonical(folder, ec);
  if (ec) return Removal::failed;
  if (!strictlyInside(resolved, resolvedRoot)) {
    logRefusal("outsideSessionsRoot", folder);
    return Removal::refused;
  }
  fs::remove_all(resolved, ec);
  // The error code of the deletion is not consulted; a folder still found afterwards, perhaps
  // partly emptied, counts as failed.
  if (fs::exists(fs::symlink_status(resolved, ec))) return Removal::failed;
  return Removal::gone;
}

bool liesInside(const std::string& sessionPath, const std::optional<fs::path>& root) {
  if (!root) return false;
  const fs::path folder = folderOf(sessionPath);
  if (!folder.is_absolute() || !root->is_absolute()) return false;
  // Normalising by text needs no existing folder and turns "/s/../x" into "/x", which is then
  // outside "/s".
  return strictlyInside(withoutTrailingSeparator(folder.lexically_normal()),
                        withoutTrailingSeparator(root->lexically_normal()));
}

bool removeRoot(const fs::path& root) {
  const fs::path folder = withoutTrailingSeparator(root);
  // A path equal to its own root path, such as "/", is refused, since deleting it would take the
  // whole file system along.
  if (!folder.is_absolute() || folder == folder.root_path()) {
    if (folder.is_absolute()) {
      logRefusal("fileSystemRoot", folder);
    } else {
      logRefusal("relative", folder);
    }
    return false;
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return !fs::exists(fs::symlink_status(folder, ec));
}

}  // namespace vorn::SessionFolders
