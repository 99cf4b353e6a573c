#pragma once
// An AACFileWriter for tests that keeps the samples instead of encoding them, so a test
// can check a mix sample for sample. The file itself is made on the real file system (a
// marker while it is written, a small stand-in once closed), so renames and listings see
// it. It fails on purpose: the Nth create or write (1-based, counted over every file
// since reset(); 0 never fails) throws AudioWriteError.

#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/AACFileWriter.hpp"

namespace vorn {

class FakeAACFileWriter final : public AACFileWriter {
 public:
  struct Written {
    AACSettings settings;
    std::vector<std::vector<float>> channels;  // one vector per channel
    bool closed = false;
  };

  int failCreateAt = 0;
  int failWriteAt = 0;

  // What was written to `file` (the path it was created at); none when never created.
  std::optional<Written> written(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    auto found = files_.find(file);
    if (found == files_.end()) return std::nullopt;
    return found->second;
  }
  int creates() const {
    std::lock_guard lock(mutex_);
    return creates_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    failCreateAt = failWriteAt = 0;
    creates_ = writes_ = 0;
    files_.clear();
  }

  std::unique_ptr<WritableAACFile> create(const std::filesystem::path& file,
                                          const AACSettings& settings) const override {
    {
      std::lock_guard lock(mutex_);
      if (++creates_ == failCreateAt) throw AudioWriteError("cannot create audio file", file);
      files_[file] = Written{settings, std::vector<std::vector<float>>(static_cast<std::size_t>(settings.channelCount)),
                             false};
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "writing";
    return std::make_unique<File>(*this, file);
  }

 private:
  class File final : public WritableAACFile {
   public:
    File(const FakeAACFileWriter& owner, std::filesystem::path path) : owner_(owner), path_(std::move(path)) {}
    void write(const float* const* planes, std::int64_t frames) override {
      std::lock_guard lock(owner_.mutex_);
      if (++owner_.writes_ == owner_.failWriteAt) throw AudioWriteError("cannot write audio file", path_);
      auto& channels = owner_.files_[path_].channels;
      for (std::size_t c = 0; c < channels.size(); ++c) channels[c].insert(channels[c].end(), planes[c], planes[c] + frames);
    }
    void close() override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.files_[path_].closed = true;
      }
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << "fake aac";
    }

   private:
    const FakeAACFileWriter& owner_;
    std::filesystem::path path_;
  };

  mutable std::mutex mutex_;
  mutable int creates_ = 0;
  mutable int writes_ = 0;
  mutable std::map<std::filesystem::path, Written> files_;
};

}  // namespace vorn
