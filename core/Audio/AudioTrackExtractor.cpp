/*
 * Wraps the platform's media layer: a track's length becomes whole milliseconds or none, and
 * export failures are translated into ExtractError.
 */
#include "Audio/AudioTrackExtractor.hpp"

#include <cmath>

#include "Infra/Concurrency/TaskContext.hpp"
#include "Platform/MediaAssets.hpp"

namespace vorn::AudioTrackExtractor {

std::optional<std::int64_t> audioDurationMs(const std::filesystem::path& file) {
  const std::optional<double> seconds = MediaAssets::current().firstAudioTrackSeconds(file);
  if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) return std::nullopt;
  const double ms = *seconds * 1000.0;
  // The bound is 2^63, one past the largest int64_t; from there on the cast below would be
  // undefined. A track of 1.2345 s passes and gives 1234.
  if (ms >= 9.2233720368547758e18) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

void exportFrom(const std::filesystem::path& source, const std::filesystem::path& destination) {
  try {
    MediaAssets::current().exportAudioM4A(source, destination, Cancellation::currentToken());
  } catch (const MediaExportError& error) {
    switch (error.kind()) {
      case MediaExportError::Kind::noAudioTrack:
        throw ExtractError::noAudioTrack();
      case MediaExportError::Kind::cannotCreateSession:
        throw ExtractError::exportFailed("cannot create export session");
      case MediaExportError::Kind::failed:
        throw ExtractError::exportFailed(error.what());
    }
    // Reached only when kind() matches no case above; the caught error then passes on unchanged.
    throw;
  }
}

}  // namespace vorn::AudioTrackExtractor
