#include <cstdlib>

#include "Platform/AudioProcessList.hpp"
#include "Platform/Linux/Pulse/PulseAudioProcesses.hpp"

namespace vorn {

namespace {

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Where the client library looked for the server, in the words a person can act on: the
// variable that named it, or the default socket.
std::string unreachableServer(int error) {
  const std::string why = pa_strerror(error != 0 ? error : PA_ERR_CONNECTIONREFUSED);
  if (auto server = environment("PULSE_SERVER")) return "PULSE_SERVER=" + *server + ": " + why;
  if (auto runtime = environment("PULSE_RUNTIME_PATH")) {
    return "the default socket " + *runtime + "/native (PULSE_SERVER is not set): " + why;
  }
  if (auto runtime = environment("XDG_RUNTIME_DIR")) {
    return "the default socket " + *runtime + "/pulse/native (PULSE_SERVER is not set): " + why;
  }
  return "PULSE_SERVER and XDG_RUNTIME_DIR are not set: " + why;
}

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

  AudioStreamSurvey streams() const override {
    pulse::Connection& connection = pulse::Connection::shared();
    if (!connection.isConnected()) return {.unreachable = unreachableServer(connection.lastError()), .streams = {}};
    const auto recording = connection.sourceOutputs();
    const auto playing = connection.sinkInputs();
    return {.unreachable = std::nullopt,
            .streams = pulse::audioStreamRecords(recording, playing, [&] { return connection.clients(); })};
  }
};

}  // namespace

const AudioProcessList& AudioProcessList::system() {
  static const PulseAudioProcessList instance;
  return instance;
}

}  // namespace vorn
