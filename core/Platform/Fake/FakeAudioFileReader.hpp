#pragma once
// An in-memory AudioFileReader for tests: each path maps to a format and its interleaved
// float samples; a path without an entry cannot be opened. A file can be made to fail its
// reads from a given frame on, as a damaged file does.

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AudioFileReader.hpp"

namespace vorn {

class FakeAudioFileReader final : public AudioFileReader {
 public:
  struct File {
    AudioProcessingFormat format;
    std::vector<float> samples;                // interleaved, format.channelCount per frame
    std::optional<std::int64_t> failReadAt;    // a read that reaches this frame throws
  };

  void put(const std::filesystem::path& path, File file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
  }
  void remove(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }

  std::unique_ptr<ReadableAudioFile> open(const std::filesystem::path& path) const override {
    std::lock_guard lock(mutex_);
    auto found = files_.find(path);
    if (found == files_.end()) throw AudioFileError("cannot open audio file", path);
    return std::make_unique<Open>(path, found->second);
  }

 private:
  class Open final : public ReadableAudioFile {
   public:
    Open(std::filesystem::path path, File file) : path_(std::move(path)), file_(std::move(file)) {}

    AudioProcessingFormat processingFormat() const override { return file_.format; }
    std::int64_t length() const override {
      const int channels = std::max(1, file_.format.channelCount);
      return static_cast<std::int64_t>(file_.samples.size()) / channels;
    }
    std::int64_t framePosition() const override { return position_; }
    void setFramePosition(std::int64_t frame) override { position_ = std::clamp<std::int64_t>(frame, 0, length()); }
    std::int64_t read(float* interleaved, std::int64_t maxFrames) override {
      const std::int64_t count = std::max<std::int64_t>(0, std::min(maxFrames, length() - position_));
      if (file_.failReadAt && position_ + count > *file_.failReadAt) {
        throw AudioFileError("cannot decode audio file", path_);
      }
      const int channels = file_.format.channelCount;
      std::memcpy(interleaved, file_.samples.data() + position_ * channels,
                  static_cast<std::size_t>(count * channels) * sizeof(float));
      position_ += count;
      return count;
    }

   private:
    std::filesystem::path path_;
    File file_;
    std::int64_t position_ = 0;
  };

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, File> files_;
};

}  // namespace vorn
