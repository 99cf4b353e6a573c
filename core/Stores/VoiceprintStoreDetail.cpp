/*
 * Wraps file-system and audio calls so that their exceptions end here, as nothing or as none, and
 * adds stateless checks on names and values.
 */
#include "Stores/VoiceprintStoreDetail.hpp"

#include <cmath>

#include "Infra/UUID.hpp"
#include "Platform/AudioFileReader.hpp"
#include "Platform/FileIO.hpp"

namespace vorn::detail::voiceprints {

void removeQuietly(const std::filesystem::path& path) {
  try {
    // ScratchFile calls this from its destructor, where an escaping exception would end the
    // program.
    FileIO::current().removeTree(path);
  } catch (const std::exception&) {
  }
}

void createFoldersQuietly(const std::filesystem::path& folder) {
  try {
    FileIO::current().createDirectories(folder);
  } catch (const std::exception&) {
  }
}

bool isPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string newWavName(std::string_view prefix) {
  return std::string(prefix) + UUID::random().uuidString() + ".wav";
}

std::optional<std::int64_t> probeDurationMs(const std::filesystem::path& audio) {
  try {
    auto file = AudioFileReader::current().open(audio);
    const double rate = file->processingFormat().sampleRate;
    // The negated test also catches a NaN rate, whose quotient could not be cast to an integer.
    if (!(rate > 0)) return std::nullopt;
    // Dividing as doubles keeps part seconds: 24000 frames at 16000 Hz give 1.5, then 1500 ms.
    return static_cast<std::int64_t>(static_cast<double>(file->length()) / rate * 1000.0);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool isFinite(const Embedding& embedding) {
  for (float value : embedding)
    if (!std::isfinite(value)) return false;
  return true;
}

}  // namespace vorn::detail::voiceprints
