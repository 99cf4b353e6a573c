#pragma once
// The sample library of `make demo`: three meetings of a small product team with
// transcripts, summaries, action items and a board, written through the library's own
// write operations; consent switched on; one known voice in the voiceprint file.

#include <filesystem>
#include <string>

namespace vorn::demo {

// Writes the library into `folder` (created; an existing database there is replaced).
// Returns the id of the meeting with a summary
// that the scripted session reads. Throws the file system's or the database's error.
std::string writeDemoLibrary(const std::filesystem::path& folder);

}  // namespace vorn::demo
