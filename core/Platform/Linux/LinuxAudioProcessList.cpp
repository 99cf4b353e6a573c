#include "Platform/AudioProcessList.hpp"
#include "Platform/Linux/PulseAudioProcesses.hpp"

namespace vorn {

namespace {

// The streams of the sound server, over the process's one connection. An unreachable or
// silent server answers each query with an empty list within a second, so the list is
// then empty, and the next call connects again.
class PulseAudioProcessList final : public AudioProcessList {
 public:
  std::optional<std::vector<AudioProcessRecord>> processes() const override {
    pulse::Connection& connection = pulse::Connection::shared();
    const auto recording = connection.sourceOutputs();
    const auto playing = connection.sinkInputs();
    return pulse::audioProcessRecords(recording, playing, [&] { return connection.clients(); });
  }
};

}  // namespace

const AudioProcessList& AudioProcessList::system() {
  static const PulseAudioProcessList instance;
  return instance;
}

}  // namespace vorn
