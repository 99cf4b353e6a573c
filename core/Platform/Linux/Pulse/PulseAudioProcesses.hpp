#pragma once
// The audio processes of a PulseAudio server: one record per process that has a
// recording stream (source output) or a playback stream (sink input), in order of first
// appearance, recording streams first.
//
// A record's pid is the stream's "application.process.id", else its client's; its
// identifier is resolved from the stream (ClientIdentity::resolve), and a stream that
// resolves to none is left out. A stream that runs (is not corked) makes its process run
// in its direction; isRunning is either direction. All three flags are always read.

#include <filesystem>
#include <functional>
#include <vector>

#include "Platform/AudioProcessList.hpp"
#include "Platform/Linux/Pulse/PulseConnection.hpp"

namespace vorn::pulse {

// One playback stream (sink input) as the process it belongs to: its index, the pid and
// identifier found as for the process records below (none when absent), and whether it
// plays now (is not corked).
struct PlaybackStream {
  std::uint32_t index = 0;
  std::optional<std::int32_t> pid;
  std::optional<std::string> identifier;
  bool playing = false;
  friend bool operator==(const PlaybackStream&, const PlaybackStream&) = default;
};

// The playback streams in the server's order. `clients` is asked at most once, and only
// when a stream lacks a process property.
std::vector<PlaybackStream> playbackStreams(const std::vector<SinkInputInfo>& playing,
                                            const std::function<std::vector<ClientInfo>()>& clients,
                                            const std::filesystem::path& procRoot = "/proc");

// Every stream, recording streams first, with the rule that identified its client.
// `clients` is asked at most once, and only when a stream lacks a process property.
std::vector<AudioStreamRecord> audioStreamRecords(const std::vector<SourceOutputInfo>& recording,
                                                  const std::vector<SinkInputInfo>& playing,
                                                  const std::function<std::vector<ClientInfo>()>& clients,
                                                  const std::filesystem::path& procRoot = "/proc");

// `clients` is asked at most once, and only when a stream lacks a process property.
std::vector<AudioProcessRecord> audioProcessRecords(const std::vector<SourceOutputInfo>& recording,
                                                    const std::vector<SinkInputInfo>& playing,
                                                    const std::function<std::vector<ClientInfo>()>& clients,
                                                    const std::filesystem::path& procRoot = "/proc");

}  // namespace vorn::pulse
