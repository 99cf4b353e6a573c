#pragma once
// Replaces a sealed PCM segment by its lossless FLAC-in-CAF form under the same name.
// Readers open segments through the audio-file reader, which reads both forms, so they
// never need to know whether a segment has been compressed yet.

#include <filesystem>

namespace vorn::LosslessCompressor {

// Compresses `segment` in place: encodes it into the dot-prefixed temporary
// ".<name>.flactmp.caf" beside it (never listed by readers of "track-" files) with the
// encoder's own verification (every frame decoded and compared with its input), syncs
// that file, reads it back and compares it byte for byte with what was encoded, and only
// then renames it over the segment and syncs the folder. A segment of 16-bit PCM, as the
// recorder writes it, is read directly through the file layer; any other audio file (a
// segment compressed already) through the audio-file reader. Returns true when the segment was replaced; false
// when anything failed or did not match (a segment that cannot be read, is empty, is not
// 16-bit or has a rate FLAC cannot hold), the segment then untouched. The temporary file
// never outlives the call. Throws nothing; any thread (the compression queue's).
bool compressInPlace(const std::filesystem::path& segment);

}  // namespace vorn::LosslessCompressor
