#pragma once
// The allow list of the diagnostics archive: which names, relative to the archive's top
// folder, may carry collected material into it. Only three files and what lies inside
// two folders are allowed, never a path that climbs out ("..") or starts at the root, and
// never a database, audio or model-weight file, whatever folder it is in. Pure; any thread.

#include <array>
#include <string_view>

namespace vorn::DiagnosticsManifest {

inline constexpr std::array<std::string_view, 3> allowedFiles = {"snapshot.json", "README.txt",
                                                                 "unified-log.jsonl"};
inline constexpr std::array<std::string_view, 2> allowedDirectories = {"logs/", "crashes/"};
// Compared with the name's extension in lower case.
inline constexpr std::array<std::string_view, 13> bannedExtensions = {
    "sqlite", "sqlite-wal", "sqlite-shm", "db", "caf", "wav", "m4a", "mp3", "mp4", "aac", "flac", "npy", "safetensors"};

// Whether `name` may enter the archive: not beginning with "/", holding no "..", and
// either one of allowedFiles or something after one of allowedDirectories; and in every
// case an extension (the text after the last "." of the last path component, trailing
// "/" ignored) that is not banned.
bool isAllowed(std::string_view name);

}  // namespace vorn::DiagnosticsManifest
