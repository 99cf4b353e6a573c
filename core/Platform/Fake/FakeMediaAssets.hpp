#pragma once
// An in-memory MediaAssets for tests: each path maps to an asset with a stated audio
// duration (none: no audio track) and what its export does: copy a prepared audio file
// to the destination, or throw a given failure. A path without an entry is no media file.
// A cancelled export throws `failed` as the real one does.

#include <map>
#include <mutex>

#include "Platform/MediaAssets.hpp"

namespace vorn {

class FakeMediaAssets final : public MediaAssets {
 public:
  struct Asset {
    std::optional<double> audioSeconds;
    std::optional<std::filesystem::path> exportedAudio;  // copied as the exported track
    std::optional<MediaExportError> failure;               // thrown by the export instead
  };

  void put(const std::filesystem::path& path, Asset asset) {
    std::lock_guard lock(mutex_);
    assets_.insert_or_assign(path, std::move(asset));
  }
  int exports() const {
    std::lock_guard lock(mutex_);
    return exports_;
  }

  std::optional<double> firstAudioTrackSeconds(const std::filesystem::path& file) const override {
    std::lock_guard lock(mutex_);
    auto found = assets_.find(file);
    return found == assets_.end() ? std::nullopt : found->second.audioSeconds;
  }

  void exportAudioM4A(const std::filesystem::path& source, const std::filesystem::path& destination,
                      std::stop_token cancellation) const override {
    std::optional<Asset> asset;
    {
      std::lock_guard lock(mutex_);
      ++exports_;
      auto found = assets_.find(source);
      if (found != assets_.end()) asset = found->second;
    }
    if (cancellation.stop_requested()) {
      throw MediaExportError(MediaExportError::Kind::failed, "The export was cancelled");
    }
    if (asset && asset->failure) throw *asset->failure;
    if (!asset || !asset->audioSeconds || !asset->exportedAudio) {
      throw MediaExportError(MediaExportError::Kind::noAudioTrack, "no audio track");
    }
    std::filesystem::copy_file(*asset->exportedAudio, destination, std::filesystem::copy_options::overwrite_existing);
  }

 private:
  mutable std::mutex mutex_;
  mutable int exports_ = 0;
  std::map<std::filesystem::path, Asset> assets_;
};

}  // namespace vorn
