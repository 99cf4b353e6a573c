#pragma once
// A test's own sound server, PulseAudio or PipeWire's PulseAudio service, chosen by name,
// and a probe that waits until a source delivers.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Linux/Pulse/PulseConnection.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "support/PipeWireDaemon.hpp"
#include "support/PulseAudioDaemon.hpp"

namespace vorn::testing {

// Records `source` until its first audio arrives: true once it did. A null sink that was
// just loaded wakes for its monitor only after its longest latency (two seconds on
// PulseAudio), later than a microphone is given to deliver its first audio; once awake,
// a new stream on it has audio at once.
inline bool awaitFirstAudio(const std::string& source) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool any = false;
  pulse::Stream::Options options;
  options.name = "probe";
  options.device = source;
  options.sampleRate = 48000;
  options.channels = 1;
  options.fragmentFrames = 480;
  auto stream = pulse::Stream::record(pulse::Connection::shared(), options,
                                      [&](const float*, std::size_t, const pulse::Stream::ReadTiming&) {
                                        std::lock_guard lock(mutex);
                                        any = true;
                                        arrived.notify_all();
                                      });
  std::unique_lock lock(mutex);
  const bool heard = arrived.wait_for(lock, std::chrono::seconds(30), [&] { return any; });
  lock.unlock();
  stream.reset();
  return heard;
}

// Every client the server has left, each taken by a connection of its own, as a desktop
// that has used up the server's slots (PulseAudio's protocol allows 64, and PipeWire's
// service takes as many by default). Stops at 256: a server that takes more has no limit
// a test can fill.
inline std::vector<std::unique_ptr<pulse::Connection>> takeEveryClient() {
  std::vector<std::unique_ptr<pulse::Connection>> others;
  while (others.size() < 256) {
    auto other = std::make_unique<pulse::Connection>("other");
    if (!other->isConnected()) break;
    others.push_back(std::move(other));
  }
  return others;
}

// The sound server of a test: PulseAudio ("PulseAudio"), or PipeWire's PulseAudio service
// ("PipeWire"), each a private daemon with the null sink "speakers" as its default output
// and the `setup` commands run at every start. `awakeSource`, when given, is recorded
// until it delivers (awaitFirstAudio) before the test begins, as a device in use is.
class SoundServer {
 public:
  SoundServer(const std::string& kind, const std::vector<std::string>& setup, const std::string& awakeSource = {}) {
    if (kind == "PipeWire") {
      pipewire_.emplace(setup);
    } else {
      pulse_.emplace(setup);
    }
    if (running()) awake_ = awakeSource.empty() || awaitFirstAudio(awakeSource);
  }
  bool awake() const { return awake_; }
  bool running() const { return pulse_ ? pulse_->running() : pipewire_->running(); }
  std::string failure() const { return pulse_ ? pulse_->failure() : pipewire_->failure(); }
  void kill() { pulse_ ? pulse_->kill() : pipewire_->kill(); }
  bool restart() { return pulse_ ? pulse_->restart() : pipewire_->restart(); }

 private:
  std::optional<PulseAudioDaemon> pulse_;
  std::optional<PipeWireDaemon> pipewire_;
  bool awake_ = false;
};

}  // namespace vorn::testing
