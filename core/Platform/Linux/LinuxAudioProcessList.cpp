#include "Platform/AudioProcessList.hpp"

namespace vorn {

namespace {

// Until the sound server is asked, no list can be read.
class LinuxAudioProcessList final : public AudioProcessList {
 public:
  std::optional<std::vector<AudioProcessRecord>> processes() const override { return std::nullopt; }
};

}  // namespace

const AudioProcessList& AudioProcessList::system() {
  static const LinuxAudioProcessList instance;
  return instance;
}

}  // namespace vorn
