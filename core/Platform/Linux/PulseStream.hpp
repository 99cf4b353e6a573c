#pragma once
// An audio stream on the sound-server connection: recording a source (or one playback
// stream through a monitor) or playing into a sink.

#include "Platform/Linux/PulseConnection.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorn::pulse {

// A recording or playback stream of 32-bit float native-endian interleaved samples on a
// connection. The callbacks run on the main loop's thread with its lock held: they must
// not block, and must not call the connection. Destroying the stream disconnects it; no
// callback runs after the destructor has returned.
class Stream {
 public:
  struct Options {
    std::string name = "vorn";                  // media.name
    std::optional<std::string> device;          // source or sink name; none: the default
    std::optional<std::uint32_t> monitorSinkInput;  // recording: the one sink input to record
    std::uint32_t sampleRate = 48000;
    std::uint8_t channels = 1;
    std::uint32_t fragmentFrames = 4096;  // recording: fragment size; playback: target length
    Properties properties;                // added to the stream's property list
    bool startCorked = false;
  };

  // Recording: `frames` interleaved frames; `latency` is how long ago the first of them
  // was captured, none while the server has sent no timing yet.
  using ReadCallback =
      std::function<void(const float* samples, std::size_t frames, std::optional<std::chrono::microseconds> latency)>;
  // Playback: fills up to `frames` interleaved frames; returns how many it filled. A
  // playback stream made without one is written from a thread of the caller's
  // (waitWritable, write).
  using WriteCallback = std::function<std::size_t(float* samples, std::size_t frames)>;

  // Connects the stream and waits until it runs. Throws PulseError when no server answers,
  // the device does not exist or the stream fails within the timeout.
  static std::unique_ptr<Stream> record(Connection& connection, const Options& options, ReadCallback onRead);
  static std::unique_ptr<Stream> playback(Connection& connection, const Options& options, WriteCallback onWrite);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The stream's index on the server.
  std::uint32_t index();
  // Whether the server has ended the stream (it went away, the device vanished).
  bool hasFailed();
  // Pauses (true) or resumes the stream; true when the server confirmed.
  bool cork(bool corked);
  // The stream's current latency; none before the server sent timing. For playback, how
  // long until a frame written now is heard (0 once all that was written has played).
  std::optional<std::chrono::microseconds> latency();

  // Playback without a write callback: waits up to `timeout` until the server takes more
  // data and returns how many frames it takes now (0 after the timeout, or when the
  // stream has failed).
  std::size_t waitWritable(std::chrono::milliseconds timeout);
  // Queues `frames` interleaved frames after those written before.
  void write(const float* samples, std::size_t frames);
  // Drops everything queued and not yet played, and waits until the server has done so
  // and sent fresh timing; true when the server confirmed.
  bool flush();
  // Starts playing what is queued even when it is less than the server's start threshold
  // (the end of a file); true when the server confirmed.
  bool trigger();
  // Waits up to `timeout` until everything queued has been played (starting it when it
  // has not started); true when it has.
  bool drain(std::chrono::milliseconds timeout);
  // Sets the stream's volume on the server, linear 0 to 1, applied at once.
  bool setVolume(double linear);

 private:
  struct Callbacks;
  Stream(Connection& connection, pa_stream* stream, std::unique_ptr<Callbacks> callbacks);
  static std::unique_ptr<Stream> connect(Connection& connection, const Options& options, bool recording,
                                         ReadCallback onRead, WriteCallback onWrite);

  Connection& connection_;
  pa_stream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

}  // namespace vorn::pulse
