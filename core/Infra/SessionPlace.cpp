/*
 * Finds a stored audio path again after its library has moved. resolve keeps the stored path
 * unless it is surely absent, and only then asks under for a candidate. Both judge existence
 * through presenceOf, but under accepts only a confirmed entry.
 */
#include "Infra/SessionPlace.hpp"

#include <system_error>
#include <vector>

namespace vorn::SessionPlace {

namespace fs = std::filesystem;

namespace {

enum class Presence { present, absent, unknown };

Presence presenceOf(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  // Tested before the error code, which a missing entry may set as well.
  if (status.type() == fs::file_type::not_found) return Presence::absent;
  // No permission, an I/O error: it may well be there.
  return error ? Presence::unknown : Presence::present;
}

}  // namespace

std::optional<fs::path> under(const std::string& stored, const fs::path& sessionsRoot) {
  // Normal and absolute: no ".." is left to lead the place out of the sessions folder.
  const fs::path path = fs::path(stored).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  const fs::path root = sessionsRoot.lexically_normal();
  for (std::size_t i = parts.size(); i-- > 0;) {
    // With /old/sessions/a/audio the candidate is root/a/audio; a final "sessions" has nothing
    // after it to append, so it is skipped.
    if (parts[i] != "sessions" || i + 1 == parts.size()) continue;
    fs::path candidate = root;
    for (std::size_t j = i + 1; j < parts.size(); ++j) candidate /= parts[j];
    // Ends the whole search: earlier "sessions" components are not tried.
    if (candidate == path) return std::nullopt;
    if (presenceOf(candidate) == Presence::present) return candidate;
  }
  return std::nullopt;
}

fs::path resolve(const std::string& stored, const fs::path& sessionsRoot) {
  if (presenceOf(stored) != Presence::absent) return stored;
  if (auto found = under(stored, sessionsRoot)) return *found;
  return stored;
}

}  // namespace vorn::SessionPlace
