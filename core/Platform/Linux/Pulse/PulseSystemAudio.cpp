// System audio over PulseAudio: the playback streams are the audio processes; a tap is a
// set of recording streams on a few connections of its own (see SystemAudio.hpp for what
// each kind records).

#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Linux/Pulse/PulseAudioProcesses.hpp"
#include "Platform/Linux/Pulse/PulseTap.hpp"

namespace vorn {

namespace pulse {

// Turns the playback streams into processes, one entry per stream rather than per application, so
// a program playing two streams appears twice. `answered` is only ever cleared here, never set, so
// the caller must start it at true.
std::vector<SystemAudioProcess> processesOf(Connection& connection, const std::vector<SinkInputInfo>& inputs,
                                            bool* answered) {
  // Passed on as a callable instead of a ready list. When the listing fails it yields no clients,
  // so the streams are still reported, with whatever identity they have without them.
  const auto clients = [&] {
    int error = 0;
    std::optional<std::vector<ClientInfo>> listed = connection.clients(error);
    if (!listed && answered) *answered = false;
    return std::move(listed).value_or(std::vector<ClientInfo>{});
  };
  std::vector<SystemAudioProcess> processes;
  for (PlaybackStream& stream : playbackStreams(inputs, clients)) {
    // The object ID is the sink input's index, the same number a tap takes to pick the streams it
    // records. An unknown process is given as pid -1 and an empty bundle ID.
    processes.push_back({.objectID = stream.index,
                         .pid = stream.pid.value_or(-1),
                         .bundleID = std::move(stream.identifier).value_or(std::string()),
                         .isRunningOutput = stream.playing});
  }
  return processes;
}

int probeMonitor(Connection& connection) {
  constexpr int granted = 0, refused = 1, unknown = 2;
  const std::optional<ServerInfo> server = connection.serverInfo();
  // The connection's last error tells a refusal from a server that is simply not there, so only
  // PA_ERR_ACCESS counts as refused.
  if (!server) return connection.lastError() == PA_ERR_ACCESS ? refused : unknown;
  const std::optional<SinkInfo> sink =
      server->defaultSinkName.empty() ? std::nullopt : connection.sink(server->defaultSinkName);
  if (!sink || sink->monitorSourceName.empty() || sink->sampleRate == 0) return unknown;
  Stream::Options options;
  options.name = "vorn-permission-probe";
  options.device = sink->monitorSourceName;
  options.sampleRate = sink->sampleRate;
  options.channels = 1;
  try {
    // The returned stream is a temporary: it ends with this statement, so the recording is over
    // before the result is returned. Opening it is the whole test, which is why there is no read
    // callback.
    Stream::record(connection, options, nullptr);
    return granted;
  } catch (const PulseError& error) {
    return error.code() == PA_ERR_ACCESS ? refused : unknown;
  }
}

SystemAudioOutput outputOf(const SinkInfo& sink) {
  using Port = SystemAudioOutput::Port;
  SystemAudioOutput output;
  if (sink.activePort) {
    switch (sink.activePort->type) {
      case PA_DEVICE_PORT_TYPE_HEADPHONES: output.port = Port::headphones; break;
      case PA_DEVICE_PORT_TYPE_HEADSET: output.port = Port::headset; break;
      case PA_DEVICE_PORT_TYPE_SPEAKER: output.port = Port::speaker; break;
      default: {
        // Servers that do not type their ports still name them after the kind
        // ("analog-output-headphones", "headset-output", "analog-output-speaker").
        const std::string& name = sink.activePort->name;
        // The first match wins, so a name holding both "headphone" and "headset" counts as
        // headphones. A name with none of the three leaves the port at its default, as does a sink
        // without an active port.
        if (name.find("headphone") != std::string::npos) {
          output.port = Port::headphones;
        } else if (name.find("headset") != std::string::npos) {
          output.port = Port::headset;
        } else if (name.find("speaker") != std::string::npos) {
          output.port = Port::speaker;
        }
      }
    }
  }
  if (auto bus = sink.properties.find("device.bus"); bus != sink.properties.end()) output.bus = bus->second;
  return output;
}

}  // namespace pulse

namespace {

class PulseSystemAudio final : public SystemAudio {
 public:
  std::vector<SystemAudioProcess> audioProcesses() const override {
    pulse::Connection& connection = pulse::Connection::shared();
    int error = 0;
    const auto inputs = connection.sinkInputs(error);
    // An empty list is a valid answer, meaning nothing plays; only a listing that failed throws,
    // carrying the server's error code.
    if (!inputs) throw SystemAudioError(SystemAudioError::Kind::listing, error, "cannot list the playback streams");
    return pulse::processesOf(connection, *inputs);
  }

  std::unique_ptr<SystemAudioTap> startTap(const SystemAudioTapRequest& request, Callback onBuffer) const override {
    // The tap keeps a reference to the shared connection, and its constructor already starts
    // recording, so a refusal or a missing output is thrown from here.
    return std::make_unique<pulse::detail::PulseTap>(pulse::Connection::shared(), request, std::move(onBuffer));
  }

  std::optional<SystemAudioOutput> defaultOutput() const override {
    pulse::Connection& connection = pulse::Connection::shared();
    const auto server = connection.serverInfo();
    if (!server || server->defaultSinkName.empty()) return std::nullopt;
    const auto sink = connection.sink(server->defaultSinkName);
    if (!sink) return std::nullopt;
    return pulse::outputOf(*sink);
  }

  int probeCapture() const override { return pulse::probeMonitor(pulse::Connection::shared()); }
};

}  // namespace

const SystemAudio& SystemAudio::system() {
  static const PulseSystemAudio instance;
  return instance;
}

}  // namespace vorn
