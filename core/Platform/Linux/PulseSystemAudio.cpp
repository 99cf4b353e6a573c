// System audio over PulseAudio: the playback streams are the audio processes; a tap is a
// set of recording streams on the shared connection (see SystemAudio.hpp for what each
// kind records).

#include "Platform/Linux/PulseSystemAudio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/PulseAudioProcesses.hpp"
#include "Platform/Linux/PulseHostTime.hpp"
#include "Platform/Linux/PulseStream.hpp"
#include "Platform/Linux/PulseTapMixer.hpp"
#include "Platform/ThreadTraits.hpp"

namespace vorn {

namespace pulse {

namespace {

// Small fragments keep the sum of several streams close behind the clock.
constexpr std::uint32_t kTapFragmentFrames = 1024;
// A stream's queue starts feeding the sum once it holds two fragments.
constexpr std::int64_t kJitterFrames = 2 * kTapFragmentFrames;

SystemAudioError::Kind kindOf(int code) {
  return code == PA_ERR_ACCESS ? SystemAudioError::Kind::accessDenied : SystemAudioError::Kind::streamFailed;
}

[[noreturn]] void fail(int code, const std::string& what) { throw SystemAudioError(kindOf(code), code, what); }

std::vector<SystemAudioProcess> processesOf(Connection& connection, const std::vector<SinkInputInfo>& inputs) {
  std::vector<SystemAudioProcess> processes;
  for (PlaybackStream& stream : playbackStreams(inputs, [&] { return connection.clients(); })) {
    processes.push_back({.objectID = stream.index,
                         .pid = stream.pid.value_or(-1),
                         .bundleID = std::move(stream.identifier).value_or(std::string()),
                         .isRunningOutput = stream.playing});
  }
  return processes;
}

// The default output sink; throws SystemAudioError when there is none to record.
SinkInfo defaultSink(Connection& connection) {
  const std::optional<ServerInfo> server = connection.serverInfo();
  if (!server) fail(connection.lastError() == 0 ? PA_ERR_TIMEOUT : connection.lastError(), "no sound server answers");
  std::optional<SinkInfo> sink;
  if (!server->defaultSinkName.empty()) sink = connection.sink(server->defaultSinkName);
  if (!sink || sink->monitorSourceName.empty()) fail(PA_ERR_NOENTITY, "no default audio output to record");
  return std::move(*sink);
}

class PulseTap final : public SystemAudioTap {
 public:
  PulseTap(Connection& connection, const SystemAudioTapRequest& request, SystemAudio::Callback onBuffer)
      : connection_(connection), joins_(request.joins), onBuffer_(std::move(onBuffer)) {
    const SinkInfo sink = defaultSink(connection);
    if (sink.sampleRate == 0 || sink.channels == 0) {
      throw SystemAudioError(SystemAudioError::Kind::badFormat, PA_ERR_NOTSUPPORTED, "the audio output has no format");
    }
    format_ = {request.sampleRate.value_or(static_cast<double>(sink.sampleRate)), sink.channels};
    sinkName_ = sink.name;
    clockTiming_.emplace(format_.sampleRate, HostClock::current().now());
    // The default output is followed: once it is another sink (or this one is gone), the
    // tap has ended and its owner starts a new one on the default.
    try {
      serverChanges_ = connection_.subscribe(PA_SUBSCRIPTION_MASK_SERVER, [this](auto, auto) {
        defaultChanged_.store(true, std::memory_order_release);
      });
    } catch (const PulseError& error) {
      fail(error.code(), error.what());
    }
    if (request.systemWide) {
      startSystemWide(sink);
    } else {
      startGroup(sink, request.processes);
    }
  }

  ~PulseTap() override {
    {
      std::lock_guard lock(workerMutex_);
      stopping_ = true;
    }
    workerWake_.notify_all();
    if (worker_.joinable()) worker_.join();
    subscription_.reset();
    serverChanges_.reset();
    clock_.reset();  // no more sums after this
    inputs_.clear();
  }

  SystemAudioFormat format() const override { return format_; }

  bool hasEnded() override {
    if (clock_->hasEnded()) return true;
    if (!movedAway_ && defaultChanged_.exchange(false, std::memory_order_acq_rel)) {
      const auto server = connection_.serverInfo();
      movedAway_ = server && !server->defaultSinkName.empty() && server->defaultSinkName != sinkName_;
    }
    return movedAway_;
  }

 private:
  // One recorded playback stream: its queue, and its monitor stream that fills it.
  struct Active {
    std::uint32_t index;
    TapMixer::Input queue;
    std::unique_ptr<Stream> stream;  // declared last: goes first, so no fill outlives the queue
  };

  Stream::Options streamOptions(std::optional<std::string> device, int channels) const {
    Stream::Options options;
    options.name = "vorn-capture-tap";
    options.device = std::move(device);
    options.sampleRate = static_cast<std::uint32_t>(format_.sampleRate);
    options.channels = static_cast<std::uint8_t>(channels);
    options.fragmentFrames = kTapFragmentFrames;
    return options;
  }

  std::unique_ptr<Stream> record(const Stream::Options& options, Stream::ReadCallback onRead) {
    try {
      return Stream::record(connection_, options, std::move(onRead));
    } catch (const PulseError& error) {
      fail(error.code(), error.what());
    }
  }

  // Frames at `position` of the clock stream's count.
  void deliver(const float* samples, std::int64_t frames, std::int64_t position) {
    AudioInputBuffer buffer;
    buffer.hostTime = clockTiming_->hostTimeOf(position);
    buffer.latestHostTime = clockTiming_->latestHostTimeOf(position);
    buffer.channels = &samples;
    buffer.channelCount = format_.channelCount;
    buffer.interleaved = true;
    buffer.frames = frames;
    onBuffer_(buffer);
  }

  // The stream that times the track: the output's monitor, ended rather than moved when
  // the output goes away.
  Stream::Options clockOptions(const SinkInfo& sink, int channels) const {
    Stream::Options options = streamOptions(sink.monitorSourceName, channels);
    options.dontMove = true;
    return options;
  }

  void startSystemWide(const SinkInfo& sink) {
    clock_ = record(clockOptions(sink, format_.channelCount),
                    [this](const float* samples, std::size_t frames, const Stream::ReadTiming& timing) {
                      clockTiming_->note(timing.now, timing.streamTime, timing.position,
                                         static_cast<std::int64_t>(frames));
                      deliver(samples, static_cast<std::int64_t>(frames), timing.position);
                    });
  }

  void startGroup(const SinkInfo& sink, const std::vector<std::uint32_t>& processes) {
    mixer_.emplace(format_.channelCount, kJitterFrames, 4096);
    // Interest first, so a stream that starts while the chosen ones open is not missed.
    if (joins_) {
      try {
        subscription_ = connection_.subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                              [this](pa_subscription_event_type_t, std::uint32_t) { markDirty(); });
      } catch (const PulseError& error) {
        fail(error.code(), error.what());
      }
    }
    // The mix is timed by the output's monitor, whose content is not used: one channel
    // is enough. Its audio is as late as a queue's margin, which the time stamp says.
    clock_ = record(clockOptions(sink, 1), [this](const float*, std::size_t frames, const Stream::ReadTiming& timing) {
      clockTiming_->note(timing.now, timing.streamTime, timing.position, static_cast<std::int64_t>(frames));
      std::int64_t position = timing.position - kJitterFrames;
      std::lock_guard lock(mixerMutex_);
      mixer_->render(static_cast<std::int64_t>(frames), [&](const float* samples, std::int64_t n) {
        deliver(samples, n, position);
        position += n;
      });
    });
    for (std::uint32_t index : processes) {
      try {
        join(index);
      } catch (const SystemAudioError& error) {
        // A chosen stream that ended in the meantime is simply not there; a refusal is
        // the whole tap's.
        if (error.kind() == SystemAudioError::Kind::accessDenied) throw;
      }
    }
    if (joins_) {
      worker_ = std::thread([this] { follow(); });
      markDirty();  // a stream may have started between the listing and the interest
    }
  }

  // Starts recording one playback stream into the sum.
  void join(std::uint32_t index) {
    auto active = std::make_unique<Active>(
        Active{index, TapMixer::Input(format_.channelCount, static_cast<std::int64_t>(format_.sampleRate)), nullptr});
    Stream::Options options = streamOptions(std::nullopt, format_.channelCount);
    options.monitorSinkInput = index;
    TapMixer::Input* queue = &active->queue;
    active->stream = record(options, [queue](const float* samples, std::size_t frames, const Stream::ReadTiming&) {
      queue->push(samples, static_cast<std::int64_t>(frames));
    });
    {
      std::lock_guard lock(mixerMutex_);
      mixer_->add(queue);
    }
    inputs_.push_back(std::move(active));
  }

  void markDirty() {
    {
      std::lock_guard lock(workerMutex_);
      dirty_ = true;
    }
    workerWake_.notify_all();
  }

  // The worker: after every change of the server's playback streams, drops the recorded
  // streams that ended and joins the new ones that match.
  void follow() {
    ThreadTraits::nameCurrentThread("vorn.systap");
    for (;;) {
      {
        std::unique_lock lock(workerMutex_);
        workerWake_.wait(lock, [&] { return dirty_ || stopping_; });
        if (stopping_) return;
        dirty_ = false;
      }
      rescan();
    }
  }

  void rescan() {
    int error = 0;
    const std::optional<std::vector<SinkInputInfo>> listed = connection_.sinkInputs(error);
    if (!listed) return;
    // Ended: the server removed the stream (its monitor failed with it).
    std::vector<std::unique_ptr<Active>> ended;
    for (auto& active : inputs_) {
      const bool present = std::any_of(listed->begin(), listed->end(),
                                       [&](const SinkInputInfo& info) { return info.index == active->index; });
      if (!present || active->stream->hasFailed()) {
        std::lock_guard lock(mixerMutex_);
        mixer_->remove(&active->queue);
        ended.push_back(std::move(active));
      }
    }
    std::erase(inputs_, nullptr);
    ended.clear();
    for (const SystemAudioProcess& process : processesOf(connection_, *listed)) {
      const bool recorded = std::any_of(inputs_.begin(), inputs_.end(),
                                        [&](const auto& active) { return active->index == process.objectID; });
      if (recorded || !joins_(process)) continue;
      try {
        join(process.objectID);
      } catch (const SystemAudioError&) {
        // Gone again, or refused: the next change tries again.
      }
    }
  }

  Connection& connection_;
  std::function<bool(const SystemAudioProcess&)> joins_;
  SystemAudio::Callback onBuffer_;
  SystemAudioFormat format_;

  std::mutex mixerMutex_;  // the mixer's inputs: the clock's thread sums, the worker changes
  std::optional<TapMixer> mixer_;
  std::vector<std::unique_ptr<Active>> inputs_;  // the worker's (and start's) alone

  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  bool dirty_ = false;
  bool stopping_ = false;
  std::thread worker_;

  std::optional<StreamClock> clockTiming_;  // the clock stream's callback alone writes it
  std::string sinkName_;                    // the output recorded
  std::atomic<bool> defaultChanged_{false};
  bool movedAway_ = false;

  // Declared last, so that a start that fails half-way ends their callbacks before the
  // state they use goes.
  std::unique_ptr<Connection::Subscription> subscription_;
  std::unique_ptr<Connection::Subscription> serverChanges_;
  std::unique_ptr<Stream> clock_;
};

}  // namespace

int probeMonitor(Connection& connection) {
  constexpr int granted = 0, refused = 1, unknown = 2;
  const std::optional<ServerInfo> server = connection.serverInfo();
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
    if (!inputs) throw SystemAudioError(SystemAudioError::Kind::listing, error, "cannot list the playback streams");
    return pulse::processesOf(connection, *inputs);
  }

  std::unique_ptr<SystemAudioTap> startTap(const SystemAudioTapRequest& request, Callback onBuffer) const override {
    return std::make_unique<pulse::PulseTap>(pulse::Connection::shared(), request, std::move(onBuffer));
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
