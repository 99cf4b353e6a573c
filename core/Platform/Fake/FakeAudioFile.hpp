#pragma once
// An in-memory AudioFile for tests: the format of each file is a plain map entry; a path
// without one cannot be opened.

#include <map>

#include "Platform/AudioFile.hpp"

namespace vorn {

class FakeAudioFile final : public AudioFile {
 public:
  std::map<std::filesystem::path, AudioFileInfo> files;

  std::optional<AudioFileInfo> info(const std::filesystem::path& file) const override {
    auto found = files.find(file);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
};

}  // namespace vorn
