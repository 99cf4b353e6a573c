#pragma once
// Pieces of the PulseAudio system-audio backend (SystemAudio.hpp) that other Linux
// services share.

#include <optional>

#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/SystemAudio.hpp"

namespace vorn::pulse {

// Opens the default output's monitor for a moment: 0 when that works, 1 when the server
// refuses us (PA_ERR_ACCESS, at connecting or at opening), 2 otherwise (no server, no
// default output). The privacy service's answer for system-audio capture.
int probeMonitor(Connection& connection);

// How a tap records one playback stream (sink input `sinkInput`): a monitor of that stream
// alone, 16-bit, front channels as they are, ended rather than moved when its stream goes.
Stream::Options monitorOptions(std::uint32_t sinkInput, double sampleRate, int channels);

// The privacy-relevant facts of a sink: its active port's kind (by type, else by the
// port's name) and its "device.bus".
SystemAudioOutput outputOf(const SinkInfo& sink);

}  // namespace vorn::pulse
