#pragma once
// An audio stream on the sound-server connection: recording a source (or one playback
// stream through a monitor) or playing into a sink.

#include "Platform/Linux/Pulse/PulseConnection.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    // Recording: the server hands the samples over as 16-bit (they reach the callback as
    // floats all the same). A server keeps at most 4 MiB of a recording that it holds
    // back; in 16 bits that is twice as long as in floats.
    bool sixteenBit = false;
    // The server ends the stream when its device goes away, rather than moving it to
    // another device: the owner learns of it (hasEnded()) and decides where to go. Should
    // a server move it all the same, it has ended there and then: nothing it records
    // after the move reaches the read callback.
    bool dontMove = false;
    // Recording fewer channels than the source has: the server takes the channels of the
    // same name (front left and right of a surround output) rather than folding the
    // others into them.
    bool noRemix = false;
    // Called on the main loop's thread when the stream has ended (hasEnded() turned true),
    // with the loop's lock held: it must not block or call the connection.
    std::function<void()> onEnded;
  };

  // When a recorded buffer was read, by the stream's own clock.
  struct ReadTiming {
    // The buffer's first frame in the stream's own count (its read index in frames), of
    // which the stream's time counts frame 0. Buffers follow on without gaps (holes
    // counted); the first need not be frame 0.
    std::int64_t position = 0;
    // The host clock (HostClock ticks) when the buffer was read.
    std::uint64_t now = 0;
    // How much audio the stream had captured at `now` by its own interpolated clock,
    // counted from its first frame: that frame was captured this long before `now`.
    // None while the library has no timing for the stream.
    std::optional<std::chrono::nanoseconds> streamTime;
  };
  // Recording: `frames` interleaved frames and when they were read.
  using ReadCallback = std::function<void(const float* samples, std::size_t frames, const ReadTiming& timing)>;
  // Playback: fills up to `frames` interleaved frames; returns how many it filled. A
  // playback stream made without one is written from a thread of the caller's
  // (waitWritable, write).
  using WriteCallback = std::function<std::size_t(float* samples, std::size_t frames)>;

  // Connects the stream and waits until it runs. Throws PulseError when no server answers,
  // the device does not exist or the stream fails within the timeout.
  static std::unique_ptr<Stream> record(Connection& connection, const Options& options, ReadCallback onRead);
  // What a caller may follow of recordAll() (a test, through a tap's hooks).
  struct Watch {
    // The server has made the streams ready, or the wait for that ended; called before
    // their first timing is asked for, on the calling thread with the main-loop lock held:
    // it must not call the connection.
    std::function<void()> ready;
    // Set by recordAll(): how many of its waits for the server's answers ran to their limit.
    int waitsRanOut = 0;
  };
  // Several recordings on one connection, asked for at once: the server makes them ready
  // together, in about the time of one. Each is made as record() makes it, but the
  // answers to all of them (their first timing, their start) are awaited until one
  // deadline, as long as record() waits for one stream's: a server that stops answering
  // once they are ready holds the caller no longer than for one stream, however many
  // there are. The element of one that failed is null, its error code in `errors` when
  // given. Throws PulseError only when no server answers.
  static std::vector<std::unique_ptr<Stream>> recordAll(Connection& connection, const std::vector<Options>& options,
                                                        std::vector<ReadCallback> onReads,
                                                        std::vector<int>* errors = nullptr, Watch* watch = nullptr);
  static std::unique_ptr<Stream> playback(Connection& connection, const Options& options, WriteCallback onWrite);

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The stream's index on the server.
  std::uint32_t index();
  // Whether the server has ended the stream (it went away, the device vanished).
  bool hasFailed();
  // The same without the main-loop lock, for a thread that must not wait: set by the
  // stream's state callback once it failed or was terminated.
  bool hasEnded() const;
  // The name of the source or sink the stream runs on; empty when it has ended.
  std::string deviceName();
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
  struct Opening;
  Stream(Connection& connection, pa_stream* stream, std::unique_ptr<Callbacks> callbacks);
  static std::unique_ptr<Stream> connect(Connection& connection, const Options& options, bool recording,
                                         ReadCallback onRead, WriteCallback onWrite);
  // The steps of opening a stream, with the session's lock held: made and connected; made
  // ready by the server (`waited`: the wait for that ended in time); uncorked (`answered`:
  // the server confirmed it); the stream. A step of one that failed does nothing.
  static Opening begin(Connection::Session& session, const Options& options, bool recording, ReadCallback onRead,
                       WriteCallback onWrite);
  static void ready(Connection::Session& session, Opening& opening, bool waited);
  static void started(Connection::Session& session, Opening& opening, bool answered);
  static std::unique_ptr<Stream> made(Connection& connection, Opening& opening);

  Connection& connection_;
  pa_stream* stream_;
  std::unique_ptr<Callbacks> callbacks_;
};

}  // namespace vorn::pulse
