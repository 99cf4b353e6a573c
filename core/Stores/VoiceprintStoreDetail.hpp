#pragma once
// Small file and value helpers shared by the parts of VoiceprintStore. Internal to the
// store; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Engines/SpeakerSeparation.hpp"
#include "Infra/SpanArithmetic.hpp"

namespace vorn::detail::voiceprints {

// Removes a file or a folder with everything in it through FileIO::current(); failures
// are ignored.
void removeQuietly(const std::filesystem::path& path);
// Creates a folder and its parents through FileIO::current(); failures are ignored.
void createFoldersQuietly(const std::filesystem::path& folder);
// A clip name that can only name a file directly inside "samples": not empty, not "." or
// "..", without "/" or NUL.
bool isPlainFileName(std::string_view name);
// A new clip or scratch file name: `prefix`, a new upper-case UUID, ".wav".
std::string newWavName(std::string_view prefix = "");
// The length of an audio file in whole milliseconds (frames / rate × 1000, truncated);
// none when it cannot be opened.
std::optional<std::int64_t> probeDurationMs(const std::filesystem::path& audio);
// Whether every value of the embedding is a finite number (JSON can carry it, cosines
// with it mean something).
bool isFinite(const Embedding& embedding);
// The length of a segment list in ms, each segment counting endMs − startMs or 0 when
// that is negative; a length or total past the 64-bit range counts as the largest.
template <class Spans>
std::int64_t totalMs(const Spans& spans) {
  std::int64_t total = 0;
  for (const auto& span : spans) total = SpanArithmetic::add(total, SpanArithmetic::clampedLength(span.startMs, span.endMs));
  return total;
}

// Removes a scratch file when the operation that named it ends, however it ends.
class ScratchFile {
 public:
  explicit ScratchFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScratchFile() { removeQuietly(path_); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorn::detail::voiceprints
