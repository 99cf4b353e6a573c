#pragma once
// Where a meeting's audio folder is now, found by its place in the library rather than by
// the text of the path the library stored. The library keeps each session path as the
// absolute path written when the folder was made (".../sessions/<folder>/audio"); a
// library moved whole (by the launch move, or by the user to another folder, disk or
// machine) keeps its session folders at the same place inside its own "sessions" folder.
// So the place of a stored path is what follows a "sessions" component of it, looked for
// under the current library's sessions folder.
//
// Looks at the file system (whether an entry exists, links not followed) and reads
// nothing; never throws. Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace vorn::SessionPlace {

// The entry under `sessionsRoot` that `stored` names by its place: the components after a
// "sessions" component of `stored` (the last such component first, then earlier ones),
// appended to `sessionsRoot`, when an entry exists there. None when there is none, or
// when it would be `stored` itself or `stored` is not an absolute path.
std::optional<std::filesystem::path> under(const std::string& stored, const std::filesystem::path& sessionsRoot);

// `stored` when an entry exists there (or when it cannot be told that none does); else its
// place under `sessionsRoot` when that exists; else `stored` as it is.
std::filesystem::path resolve(const std::string& stored, const std::filesystem::path& sessionsRoot);

}  // namespace vorn::SessionPlace
