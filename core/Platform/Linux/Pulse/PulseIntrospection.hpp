#pragma once
// What the sound server holds, as plain values: its defaults, sinks, sources, recording and
// playback streams and clients, each with its property list. Connection's typed queries
// (PulseConnection.hpp) return them.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vorn::pulse {

using Properties = std::map<std::string, std::string>;

struct ServerInfo {
  std::string serverName;
  std::string serverVersion;
  std::string defaultSinkName;
  std::string defaultSourceName;
  std::uint32_t sampleRate = 0;  // the server's default sample specification
  std::uint8_t channels = 0;
};

struct PortInfo {
  std::string name;
  std::string description;
  std::uint32_t type = PA_DEVICE_PORT_TYPE_UNKNOWN;  // pa_device_port_type_t
  int available = PA_PORT_AVAILABLE_UNKNOWN;        // pa_port_available_t
};

struct SinkInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitorSourceName;
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::optional<PortInfo> activePort;
  Properties properties;  // device.bus, device.form_factor, ...
};

struct SourceInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::uint32_t sampleRate = 0;
  std::uint8_t channels = 0;
  std::optional<std::uint32_t> monitorOfSink;  // set for a sink's monitor source
  std::optional<PortInfo> activePort;
  Properties properties;
};

// A recording stream (an application listening to a source).
struct SourceOutputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::optional<std::uint32_t> client;
  std::uint32_t source = PA_INVALID_INDEX;
  std::string name;
  bool corked = false;
  std::uint8_t channels = 0;             // of the samples the server hands over
  pa_sample_format_t format = PA_SAMPLE_INVALID;
  Properties properties;  // application.name, application.process.id, ...
};

// A playback stream (an application playing into a sink).
struct SinkInputInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::optional<std::uint32_t> client;
  std::uint32_t sink = PA_INVALID_INDEX;
  std::string name;
  bool corked = false;
  Properties properties;
};

struct ClientInfo {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  Properties properties;
};

Properties propertiesOf(const pa_proplist* list);

}  // namespace vorn::pulse
