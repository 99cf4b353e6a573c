// System audio over PulseAudio: the playback streams are the audio processes; a tap is a
// set of recording streams on a few connections of its own (see SystemAudio.hpp for what
// each kind records).

#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseAudioProcesses.hpp"
#include "Platform/Linux/Pulse/PulseHostTime.hpp"
#include "Platform/Linux/Pulse/PulseStream.hpp"
#include "Platform/Linux/Pulse/PulseTapHooks.hpp"
#include "Platform/Linux/Pulse/PulseTapSum.hpp"
#include "Platform/ThreadTraits.hpp"

namespace vorn {

namespace pulse {

namespace {

// Small fragments keep the sum of several streams close behind the clock.
constexpr std::uint32_t kTapFragmentFrames = 1024;
constexpr std::int64_t kSumPieceFrames = 4096;
// How soon a look the server did not answer whole is made again, at first and at most.
constexpr std::chrono::milliseconds kFirstRetryDelay{100};
constexpr std::chrono::milliseconds kLongestRetryDelay{1600};
// How long the stop's own look at the streams waits for the server's answer.
constexpr std::chrono::milliseconds kStopLookTimeout{250};
// The most connections of its own a tap records on (see Connections).
constexpr std::size_t kMostTapConnections = 16;
SystemAudioError::Kind kindOf(int code) {
  return code == PA_ERR_ACCESS ? SystemAudioError::Kind::accessDenied : SystemAudioError::Kind::streamFailed;
}

[[noreturn]] void fail(int code, const std::string& what) { throw SystemAudioError(kindOf(code), code, what); }

// The playback streams `inputs` as processes; `answered`, when given, is cleared when the
// server did not answer for the clients some stream needed to be identified.
std::vector<SystemAudioProcess> processesOf(Connection& connection, const std::vector<SinkInputInfo>& inputs,
                                            bool* answered = nullptr) {
  const auto clients = [&] {
    int error = 0;
    std::optional<std::vector<ClientInfo>> listed = connection.clients(error);
    if (!listed && answered) *answered = false;
    return std::move(listed).value_or(std::vector<ClientInfo>{});
  };
  std::vector<SystemAudioProcess> processes;
  for (PlaybackStream& stream : playbackStreams(inputs, clients)) {
    processes.push_back({.objectID = stream.index,
                         .pid = stream.pid.value_or(-1),
                         .bundleID = std::move(stream.identifier).value_or(std::string()),
                         .isRunningOutput = stream.playing});
  }
  return processes;
}

// The server and its default output sink; throws SystemAudioError when there is none to
// record.
std::pair<ServerInfo, SinkInfo> defaultSink(Connection& connection) {
  std::optional<ServerInfo> server = connection.serverInfo();
  if (!server) fail(connection.lastError() == 0 ? PA_ERR_TIMEOUT : connection.lastError(), "no sound server answers");
  std::optional<SinkInfo> sink;
  if (!server->defaultSinkName.empty()) sink = connection.sink(server->defaultSinkName);
  if (!sink || sink->monitorSourceName.empty()) fail(PA_ERR_NOENTITY, "no default audio output to record");
  return {std::move(*server), std::move(*sink)};
}

}  // namespace

Stream::Options monitorOptions(std::uint32_t sinkInput, double sampleRate, int channels) {
  Stream::Options options;
  options.name = "vorn-capture-tap";
  options.monitorSinkInput = sinkInput;
  options.sampleRate = static_cast<std::uint32_t>(sampleRate);
  options.channels = static_cast<std::uint8_t>(channels);
  options.fragmentFrames = kTapFragmentFrames;
  // A busy PipeWire holds a stream's monitor back for many seconds and keeps at most
  // 4 MiB of it meanwhile (what a recording may ask for): 10.9 s of 48-kHz stereo
  // floats, 21.8 s in 16 bits, and the track is 16-bit anyway.
  options.sixteenBit = true;
  // On a surround output the two are its front left and right, as they are: folding the
  // others in would change the track's level from what it is on a stereo output.
  options.noRemix = true;
  // A monitor kept after its stream ended, for what it still owes, must not be moved to
  // another source when the stream goes: a session manager moves a stream that lost its
  // target to the default source, the microphone. It ends instead.
  options.dontMove = true;
  return options;
}

namespace {

// The connections a tap records on, its own. A server hands a client's recordings over
// through one outgoing queue, and PipeWire's skips a recording's turn while that queue
// holds anything: recordings that share a connection starve one another (of twenty
// monitors on one connection, one went tens of seconds without audio on a busy PipeWire,
// and then delivered it seconds old; with four to a connection, some still went without
// for seconds). So each recording gets a connection of its own, up to kMostTapConnections;
// past that, or when the server takes no more clients, it goes on the one that carries
// fewest. A server takes 64 clients in all (PulseAudio and PipeWire alike), and the
// desktop's other applications need theirs. PulseAudio itself takes turns among a client's
// recordings, skipping none: there the tap records on one connection of its own.
//
// The connections are borrowed from the desktop, never required: when the server takes
// no client for the tap at all, its recordings go on the process's shared connection,
// which is there whenever the microphone records. After a connection the server refused or
// did not answer, none is tried again until a back-off has passed, so a full server costs
// each new recording no second. The shared connection takes every recording that has no
// other place, so no stream waits for one (measured on a PipeWire with no client left:
// with twenty monitors of an application's streams beside it, a recording of the
// microphone's shape there waited 0.11 s at most for its audio, a fragment, idle and with
// three quarters of the cores busy). The tap moves its recordings to connections of its
// own once it can have them.
class Connections {
 public:
  explicit Connections(Connection& shared) : shared_(shared) {}

  // At most `most` connections of its own (at least one).
  void limit(std::size_t most) { most_ = std::max<std::size_t>(1, most); }

  // The shared connection itself.
  Connection& shared() const { return *shared_.connection; }

  // A recording's place on one of the connections, given back when the lease goes.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : carried_(std::exchange(other.carried_, nullptr)),
          connection_(std::exchange(other.connection_, nullptr)),
          shared_(std::exchange(other.shared_, false)) {}
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        release();
        carried_ = std::exchange(other.carried_, nullptr);
        connection_ = std::exchange(other.connection_, nullptr);
        shared_ = std::exchange(other.shared_, false);
      }
      return *this;
    }
    ~Lease() { release(); }

    explicit operator bool() const { return connection_ != nullptr; }
    Connection& connection() const { return *connection_; }
    // On the process's shared connection, not one of the tap's own.
    bool shared() const { return shared_; }

   private:
    friend class Connections;
    // Takes the place its connection's count was raised for.
    Lease(std::atomic<int>* carried, Connection* connection, bool shared)
        : carried_(carried), connection_(connection), shared_(shared) {}
    void release() {
      if (carried_) carried_->fetch_sub(1, std::memory_order_relaxed);
      carried_ = nullptr;
    }
    std::atomic<int>* carried_ = nullptr;
    Connection* connection_ = nullptr;
    bool shared_ = false;
  };

  // A place for one more recording: one of the tap's own (own()), else the shared
  // connection.
  Lease lease() {
    if (Lease lease = own()) return lease;
    shared_.carried.fetch_add(1, std::memory_order_relaxed);
    return Lease(&shared_.carried, shared_.connection, true);
  }

  // A place on a connection of the tap's own: a new one while fewer than the most are
  // made and each carries one already (unless one was refused within the back-off), else
  // the one that carries fewest; none while it has none and may make none. Whether a
  // connection answers is for the recording to find out.
  Lease own() {
    std::lock_guard lock(mutex_);
    Slot* least = nullptr;
    for (const auto& slot : slots_) {
      if (!least || slot->carried.load(std::memory_order_relaxed) < least->carried.load(std::memory_order_relaxed)) {
        least = slot.get();
      }
    }
    if (mayConnectLocked() && (!least || least->carried.load(std::memory_order_relaxed) > 0)) {
      auto made = std::make_unique<Slot>(std::make_unique<Connection>("vorn"));
      if (made->connection->isConnected()) {
        backOff_ = std::chrono::milliseconds(0);
        retryAt_.reset();
        slots_.push_back(std::move(made));
        least = slots_.back().get();
      } else {
        backOff_ = backOff_.count() == 0 ? kFirstBackOff : std::min(backOff_ * 2, kLongestBackOff);
        retryAt_ = Clock::now() + backOff_;
      }
    }
    if (!least) return {};
    least->carried.fetch_add(1, std::memory_order_relaxed);
    return Lease(&least->carried, least->connection, false);
  }

  using Clock = std::chrono::steady_clock;

  // When own() may give a place: now while the tap has a connection of its own or may
  // try one, else once the back-off has passed.
  Clock::time_point ownAt() {
    std::lock_guard lock(mutex_);
    return slots_.empty() && retryAt_ ? *retryAt_ : Clock::now();
  }

 private:
  static constexpr std::chrono::milliseconds kFirstBackOff{500};
  static constexpr std::chrono::milliseconds kLongestBackOff{8000};

  struct Slot {
    explicit Slot(std::unique_ptr<Connection> made) : own(std::move(made)), connection(own.get()) {}
    explicit Slot(Connection& shared) : connection(&shared) {}
    std::unique_ptr<Connection> own;  // none: the shared connection
    Connection* connection;
    std::atomic<int> carried{0};  // recordings on it
  };

  bool mayConnectLocked() const { return slots_.size() < most_ && (!retryAt_ || Clock::now() >= *retryAt_); }

  std::mutex mutex_;
  std::size_t most_ = kMostTapConnections;
  std::vector<std::unique_ptr<Slot>> slots_;  // its own
  Slot shared_;
  std::chrono::milliseconds backOff_{0};
  std::optional<Clock::time_point> retryAt_;
};

// Whether the server is PipeWire's PulseAudio service ("PulseAudio (on PipeWire 0.3.65)").
bool isPipeWire(const ServerInfo& server) { return server.serverName.find("PipeWire") != std::string::npos; }

class PulseTap final : public SystemAudioTap {
 public:
  PulseTap(Connection& connection, const SystemAudioTapRequest& request, SystemAudio::Callback onBuffer)
      : connection_(connection),
        joins_(request.joins),
        onBuffer_(std::move(onBuffer)),
        connections_(connection),
        systemWide_(request.systemWide) {
    const auto [server, sink] = defaultSink(connection);
    if (sink.sampleRate == 0 || sink.channels == 0) {
      throw SystemAudioError(SystemAudioError::Kind::badFormat, PA_ERR_NOTSUPPORTED, "the audio output has no format");
    }
    // An application's streams are recorded, and summed, in stereo at most: a server keeps
    // 4 MiB of a stream it holds back, 21.8 s of 16-bit stereo but 7.3 s of 5.1, and the
    // track is mono anyway.
    const int channels = request.systemWide ? sink.channels : std::min<int>(sink.channels, 2);
    format_ = {request.sampleRate.value_or(static_cast<double>(sink.sampleRate)), channels};
    sinkName_ = sink.name;
    if (!isPipeWire(server)) connections_.limit(1);
    clockTiming_.emplace(format_.sampleRate, HostClock::current().now());
    // The default output is followed. A system-wide tap records it, so once it is another
    // sink (or this one is gone) the tap has ended and its owner starts a new one on the
    // default. An application's tap records the application's streams wherever they
    // play: it goes on, paced by the new default's monitor.
    try {
      serverChanges_ = connection_.subscribe(PA_SUBSCRIPTION_MASK_SERVER, [this](auto, auto) {
        defaultChanged_.store(true, std::memory_order_release);
        if (!systemWide_) markDirty();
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

  // A tap dropped without stop() ends at once: nothing waits in a destructor.
  ~PulseTap() override {
    try {
      end(false, nullptr);
    } catch (...) {
    }
  }

  void stop(const WhileStopping& whileStopping) override { end(true, whileStopping); }

  SystemAudioFormat format() const override { return format_; }

  std::int64_t droppedFrames() const override { return dropped_.load(std::memory_order_relaxed); }

  int streamsLeftOut() const override { return leftOut_.load(std::memory_order_relaxed); }

  std::vector<SystemAudioProcess> streamsMissing() const override {
    std::lock_guard lock(missingMutex_);
    return missing_;
  }

  bool hasEnded() override {
    if (!systemWide_) return outputGone_.load(std::memory_order_acquire);
    if (!clock_ || clock_->hasEnded()) return true;
    if (!movedAway_ && defaultChanged_.exchange(false, std::memory_order_acq_rel)) {
      const auto server = connection_.serverInfo();
      movedAway_ = server && !server->defaultSinkName.empty() && server->defaultSinkName != sinkName_;
    }
    return movedAway_;
  }

 private:
  // Ends the tap; `waiting`, after what the streams still owe of what played before now.
  void end(bool waiting, const WhileStopping& whileStopping) {
    if (stopped_) return;
    stopped_ = true;
    // The stop is the moment it was asked, whatever the worker is doing meanwhile. A
    // monitor that has not taken over from one on the shared connection does not now:
    // the old one owes what played before the stop.
    if (sum_) {
      std::lock_guard lock(mixerMutex_);
      movesClosed_ = true;
      if (waiting) sum_->stopAt(HostClock::current().now());
    }
    {
      std::lock_guard lock(workerMutex_);
      stopping_ = true;
    }
    workerWake_.notify_all();
    // A look under way ends at once: its questions to the server and the monitors it
    // opens stop waiting for answers.
    looking_.interrupt();
    if (worker_.joinable()) worker_.join();
    subscription_.reset();
    serverChanges_.reset();
    // Whatever fails on the way (the owner's drain, a look at the streams), the end runs
    // whole: the streams still deliver what they owe, the sum is finished, and every
    // stream ends before what its callback writes into goes. The first failure is thrown
    // after.
    std::exception_ptr failure;
    try {
      endMoves();
      if (sum_ && waiting) {
        // A cork or an end the server told of before the stop, and the worker did not
        // look at, bounds what the stream owes.
        bool dirty = false;
        std::uint64_t changedAt = 0;
        {
          std::lock_guard lock(workerMutex_);
          dirty = std::exchange(dirty_, false);
          changedAt = changedAt_;
        }
        if (dirty) rescan(changedAt, false);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (sum_ && waiting) waitForTheStop(whileStopping, failure);
    clock_.reset();  // no more sums after this
    inputs_.clear();
    leaving_.clear();
    handedOff_.clear();
    // What the sum kept back is the track's too; what the streams still owed is counted.
    if (sum_) {
      std::lock_guard lock(mixerMutex_);
      sum_->finish();
      dropped_.store(sum_->droppedFrames(), std::memory_order_relaxed);
      sum_.reset();
    }
    if (failure) std::rethrow_exception(failure);
  }

  // A recording stream, on one of the tap's connections: the stream ends before its place
  // is given back.
  struct Recording {
    Connections::Lease lease;
    std::unique_ptr<Stream> stream;

    bool hasEnded() const { return stream->hasEnded(); }
    bool shared() const { return lease.shared(); }
  };

  // A stream's new monitor on a connection of the tap's own, taking over from its monitor
  // on the shared connection. Both record the stream until the new one delivers: its
  // audio then continues the old one's in the sum (TapMixer::handOver()), and the old one
  // delivers what it still owes from before, which a starved shared connection may hold
  // back, and is let go. Guarded by mixerMutex_; the new monitor's callback holds it.
  struct Handover {
    std::unique_ptr<TapMixer::Input> made;  // its queue, until it delivers
    TapMixer::Input* old = nullptr;         // the queue it takes over from
    TapMixer::Input* queue = nullptr;       // its queue in the sum, once it took over
    bool cancelled = false;                 // it is let go without taking over
  };

  // One recorded playback stream: its monitor, and its queue in the sum.
  struct Active {
    std::uint32_t index;
    TapMixer::Input* queue;  // the mixer's; removed once the stream is gone
    Recording monitor;
    std::shared_ptr<Handover> handover = nullptr;  // a move off the shared connection under way
    Recording next = {};                           // its monitor
    bool playing = true;                           // the server says it is not corked
  };

  // The streams go on delivering after the stop: the sum takes what they played before it,
  // as it comes, up to the stop or for as long as the server keeps a held stream. A
  // stream whose monitor the server ended can deliver nothing more. The owner's
  // `whileStopping` runs between the waits until it throws: `failure` keeps the first
  // failure, and the wait goes on without it.
  void waitForTheStop(const WhileStopping& whileStopping, std::exception_ptr& failure) {
    for (;;) {
      {
        std::unique_lock lock(mixerMutex_);
        for (auto* actives : {&inputs_, &leaving_}) {
          for (const auto& active : *actives) {
            if (active->monitor.stream && active->monitor.hasEnded()) sum_->remove(active->queue);
          }
        }
        if (sum_->stopped(HostClock::current().now())) break;
        delivered_.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (whileStopping && !failure) {
        try {
          whileStopping();
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
  }

  Stream::Options streamOptions(std::optional<std::string> device, int channels) const {
    Stream::Options options;
    options.name = "vorn-capture-tap";
    options.device = std::move(device);
    options.sampleRate = static_cast<std::uint32_t>(format_.sampleRate);
    options.channels = static_cast<std::uint8_t>(channels);
    options.fragmentFrames = kTapFragmentFrames;
    return options;
  }

  // Records on `lease`, or on a place Connections gives.
  Recording record(const Stream::Options& options, Stream::ReadCallback onRead, Connections::Lease lease = {}) {
    Recording recording;
    try {
      recording.lease = lease ? std::move(lease) : connections_.lease();
      recording.stream = Stream::record(recording.lease.connection(), options, std::move(onRead));
    } catch (const PulseError& error) {
      fail(error.code(), error.what());
    }
    return recording;
  }

  // Frames whose first was heard at `hostTime` (none while unknown), or at the latest at
  // `latestHostTime`.
  void deliver(const float* samples, std::int64_t frames, std::optional<std::uint64_t> hostTime,
               std::optional<std::uint64_t> latestHostTime) {
    AudioInputBuffer buffer;
    buffer.hostTime = hostTime;
    buffer.latestHostTime = latestHostTime;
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
                      deliver(samples, static_cast<std::int64_t>(frames), clockTiming_->hostTimeOf(timing.position),
                              clockTiming_->latestHostTimeOf(timing.position));
                    });
  }

  void startGroup(const SinkInfo& sink, const std::vector<std::uint32_t>& chosen) {
    // Interest first, so a stream that starts while the chosen ones open is not missed,
    // nor one that moves to another output.
    try {
      subscription_ = connection_.subscribe(PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                            [this](pa_subscription_event_type_t, std::uint32_t) { markDirty(); });
    } catch (const PulseError& error) {
      fail(error.code(), error.what());
    }
    // The sum's count is the host clock's, from now on. The sum itself begins with the
    // first audio the server hands the tap, from the output or a stream: a server that
    // has already rendered ahead (PulseAudio renders up to 2 s ahead while nobody asks for
    // less) gives a new monitor nothing until that has played, and a track that began
    // with that wait would begin with silence nobody heard. The output's monitor paces the
    // mixing (its content is not used: one channel is enough) and says when the output is
    // gone.
    {
      std::lock_guard lock(mixerMutex_);
      sum_.emplace(format_.channelCount, format_.sampleRate, TapSum::limits(format_.sampleRate, kTapFragmentFrames, format_.channelCount),
                   kSumPieceFrames, HostClock::current().timeBase(), HostClock::current().now(),
                   [this](const float* samples, std::int64_t frames, std::uint64_t hostTime) {
                     deliver(samples, frames, hostTime, hostTime);
                   });
    }
    // Every chosen stream is in the sum from its beginning, though its monitor opens
    // later: the sum waits for each (TapMixer: a stream that joined and has not delivered
    // yet), and what a new monitor is handed of the moments before it opened (PipeWire's
    // first burst) lands there. So the call is whole from the start whichever stream
    // carries it, however late its monitor opens.
    // A chosen stream that is paused (corked) is joined once it plays, when the server
    // tells of it: PipeWire makes no monitor of a paused stream until it plays, and the
    // join would wait for it in vain.
    chosen_.insert(chosen.begin(), chosen.end());
    std::vector<std::uint32_t> processes = chosen;
    int error = 0;
    if (const auto listed = connection_.sinkInputs(error)) {
      std::erase_if(processes, [&](std::uint32_t index) {
        return std::any_of(listed->begin(), listed->end(),
                           [&](const SinkInputInfo& info) { return info.index == index && info.corked; });
      });
    }
    reserve(processes);
    // The newest chosen stream is joined here, before the output's monitor, since the
    // server makes new recordings ready one at a time: the tab opened last is the
    // likeliest to carry the call. Then the output's monitor; a server that refuses to let
    // us record either refuses the whole tap. The other streams' monitors open on the
    // worker: the start, and with it the microphone's, waits for none of them. On a server
    // that takes no client for the tap, all go on the shared connection, where they are
    // asked for together, ready in about the time of one: all are joined here, so that
    // each is recorded from the track's beginning.
    std::vector<std::uint32_t> others = processes;
    Connections::Lease own = connections_.own();
    if (!own) {
      std::vector<Joining> joinings;
      for (const std::uint32_t index : processes) joinings.push_back({.index = index});
      joinAll(joinings);
      others.clear();
      for (Joining& joining : joinings) {
        if (joining.joined) {
          inputs_.push_back(std::move(joining.joined));
          continue;
        }
        try {
          std::rethrow_exception(joining.failure);
        } catch (const SystemAudioError& error) {
          if (error.kind() == SystemAudioError::Kind::accessDenied) throw;
          if (error.code() == PA_ERR_NOENTITY) continue;
        } catch (...) {
        }
        others.push_back(joining.index);
      }
    } else if (const auto newest = std::max_element(others.begin(), others.end()); newest != others.end()) {
      try {
        inputs_.push_back(join(*newest, true, nullptr, std::move(own)));
        others.erase(newest);
      } catch (const SystemAudioError& error) {
        // A stream that ended in the meantime is simply not there; any other failure
        // leaves it to the worker, which tries it again.
        if (error.kind() == SystemAudioError::Kind::accessDenied) throw;
        if (error.code() == PA_ERR_NOENTITY) others.erase(newest);
      }
    }
    groupClock_ = groupClockOptions(sink);
    clock_ = record(groupClock_, groupClock());
    worker_ = std::thread([this, others] { follow(others); });
    markDirty();  // a stream may have started between the listing and the interest
  }

  // Puts the streams' queues into the sum now, for their joins to take.
  void reserve(const std::vector<std::uint32_t>& processes) {
    for (const std::uint32_t index : processes) {
      try {
        std::unique_ptr<TapMixer::Input> made = sum_->makeInput();
        std::lock_guard lock(mixerMutex_);
        reserved_.emplace(index, sum_->add(std::move(made)));
      } catch (const std::bad_alloc&) {
        return;  // the rest join when their monitors open, as any later stream does
      }
    }
  }

  // Takes the queue reserved for the stream at the start, if any; under mixerMutex_.
  TapMixer::Input* takeReservedLocked(std::uint32_t index) {
    const auto found = reserved_.find(index);
    if (found == reserved_.end()) return nullptr;
    TapMixer::Input* queue = found->second;
    reserved_.erase(found);
    return queue;
  }

  // The queues reserved for streams that were not joined: the sum waits for them no more.
  void releaseReserved() {
    std::lock_guard lock(mixerMutex_);
    for (const auto& [index, queue] : reserved_) sum_->remove(queue);
    reserved_.clear();
  }

  // An application's tap is paced by the default output's monitor; when that ends (the
  // output went away, or the server), the worker looks at where the output is now.
  Stream::Options groupClockOptions(const SinkInfo& sink) {
    Stream::Options options = clockOptions(sink, 1);
    options.onEnded = [this] { markDirty(); };
    return options;
  }

  Stream::ReadCallback groupClock() {
    return [this](const float*, std::size_t, const Stream::ReadTiming& timing) {
      std::lock_guard lock(mixerMutex_);
      sum_->clockRead(timing.now);
      dropped_.store(sum_->droppedFrames(), std::memory_order_relaxed);
    };
  }

  // Moves the pacing to the default output once it is another one. The application's
  // streams go on where they play (a desktop moves them to the new default), so the tap
  // goes on; it ends only when its output ended and no other is the default (the server
  // went away, or came back afresh).
  void followOutput() {
    const bool changed = defaultChanged_.exchange(false, std::memory_order_acq_rel);
    const bool clockEnded = clock_->hasEnded();
    if (!changed && !clockEnded) return;
    std::optional<SinkInfo> sink;
    if (const auto server = connection_.serverInfo(); server && !server->defaultSinkName.empty()) {
      sink = connection_.sink(server->defaultSinkName);
    }
    if (sink && !sink->monitorSourceName.empty() && sink->name != sinkName_) {
      try {
        Stream::Options options = groupClockOptions(*sink);
        std::optional<Recording> previous = std::exchange(clock_, record(options, groupClock()));
        groupClock_ = std::move(options);
        sinkName_ = sink->name;
        return;
      } catch (const SystemAudioError&) {
        // Gone again: the next change looks once more, unless the old output ended too.
      }
    }
    if (clockEnded) outputGone_.store(true, std::memory_order_release);
  }

  // The read callback of a stream's monitor, whose audio goes into `queue`.
  Stream::ReadCallback monitorRead(TapMixer::Input* queue) {
    return [this, queue](const float* samples, std::size_t frames, const Stream::ReadTiming& timing) {
      if (const auto& hook = tapHooks().delivering) hook(queue);
      {
        std::lock_guard lock(mixerMutex_);
        sum_->streamRead(queue, samples, static_cast<std::int64_t>(frames), timing.position, timing.now);
        dropped_.store(sum_->droppedFrames(), std::memory_order_relaxed);
      }
      delivered_.notify_all();
    };
  }

  // A stream about to be joined: its queue in the sum, and its monitor's options and place.
  struct Prepared {
    TapMixer::Input* queue = nullptr;
    Stream::Options options;
    Connections::Lease lease;
  };

  // Puts one playback stream into the sum (its queue reserved at the start, or a new
  // one); `playing` when it is not corked; `replacing`, the queue of the stream's monitor
  // that the server ended, which the new one continues. Its monitor goes on `lease`, or on
  // a place Connections gives. Throws std::bad_alloc when there is no memory for its queue.
  Prepared prepare(std::uint32_t index, bool playing, TapMixer::Input* replacing, Connections::Lease lease) {
    Prepared prepared;
    {
      std::lock_guard lock(mixerMutex_);
      prepared.queue = takeReservedLocked(index);
    }
    if (!prepared.queue) {
      std::unique_ptr<TapMixer::Input> made = sum_->makeInput();
      std::lock_guard lock(mixerMutex_);
      prepared.queue = sum_->add(std::move(made));
    }
    try {
      {
        std::lock_guard lock(mixerMutex_);
        if (replacing) sum_->replace(replacing, prepared.queue);
        sum_->setPlaying(prepared.queue, playing, HostClock::current().now());
      }
      prepared.options = monitorOptions(index, format_.sampleRate, format_.channelCount);
      // A monitor the server ends is looked at at once: its stream moved, or ended.
      prepared.options.onEnded = [this] { markDirty(); };
      prepared.lease = lease ? std::move(lease) : connections_.lease();
    } catch (...) {
      unprepare(prepared);
      throw;
    }
    return prepared;
  }

  // A stream whose monitor did not open leaves the sum.
  void unprepare(const Prepared& prepared) {
    std::lock_guard lock(mixerMutex_);
    sum_->remove(prepared.queue);
  }

  // The recording of a stream whose monitor opened. Without the memory for it, the monitor
  // ends and the stream leaves the sum (std::bad_alloc).
  std::unique_ptr<Active> joined(std::uint32_t index, bool playing, Prepared& prepared, std::unique_ptr<Stream> stream) {
    std::unique_ptr<Active> active;
    try {
      active = std::make_unique<Active>(
          Active{.index = index, .queue = prepared.queue, .monitor = {}, .playing = playing});
    } catch (...) {
      stream.reset();  // its callback goes before its queue
      unprepare(prepared);
      throw;
    }
    active->monitor.lease = std::move(prepared.lease);
    active->monitor.stream = std::move(stream);
    return active;
  }

  // Starts recording one playback stream into the sum (prepare()). Throws
  // SystemAudioError, or std::bad_alloc when there is no memory for its queue. Any thread.
  std::unique_ptr<Active> join(std::uint32_t index, bool playing = true, TapMixer::Input* replacing = nullptr,
                               Connections::Lease lease = {}) {
    Prepared prepared = prepare(index, playing, replacing, std::move(lease));
    std::unique_ptr<Stream> stream;
    try {
      stream = Stream::record(prepared.lease.connection(), prepared.options, monitorRead(prepared.queue));
    } catch (const PulseError& error) {
      unprepare(prepared);
      fail(error.code(), error.what());
    }
    return joined(index, playing, prepared, std::move(stream));
  }

  // A stream to join, and how it went: its recording, or the failure that kept it out.
  struct Joining {
    std::uint32_t index;
    bool playing = true;
    TapMixer::Input* replacing = nullptr;
    std::unique_ptr<Active> joined = nullptr;
    std::exception_ptr failure = nullptr;
  };

  // Joins the streams, newest first: the tab opened last is the likeliest to carry the
  // call. A server makes new recordings ready one at a time (PipeWire about 45 ms each,
  // more when busy); asked for together it makes them ready all at the end, the newest as
  // late as the rest (measured: with twenty streams, the newest one's audio came 0.9 to
  // 1.4 s after the start when its monitor and connection were asked for with all the
  // others', 0.1 s when alone first). So each connection of the tap's own is asked for
  // its recording in turn; those that go on the shared connection (a full server) are
  // asked for together, in about the time of one, as their queues wait in the sum. Ends
  // at once when the stop is asked: each join's waits follow the worker's interruption.
  void joinAll(std::vector<Joining>& joinings) {
    std::sort(joinings.begin(), joinings.end(), [](const Joining& a, const Joining& b) { return a.index > b.index; });
    std::vector<std::pair<Joining*, Prepared>> together;
    for (Joining& joining : joinings) {
      try {
        Prepared prepared = prepare(joining.index, joining.playing, joining.replacing, {});
        if (prepared.lease.shared() && joinings.size() > 1) {
          together.emplace_back(&joining, std::move(prepared));
          continue;
        }
        std::unique_ptr<Stream> stream;
        try {
          stream = Stream::record(prepared.lease.connection(), prepared.options, monitorRead(prepared.queue));
        } catch (const PulseError& error) {
          unprepare(prepared);
          fail(error.code(), error.what());
        }
        joining.joined = joined(joining.index, joining.playing, prepared, std::move(stream));
      } catch (...) {
        joining.failure = std::current_exception();
      }
    }
    if (!together.empty()) joinTogether(together);
  }

  // Opens the monitors of streams whose queues are in the sum, all on the shared
  // connection, asked for at once.
  void joinTogether(std::vector<std::pair<Joining*, Prepared>>& together) {
    std::vector<Stream::Options> options;
    std::vector<Stream::ReadCallback> onReads;
    std::vector<int> errors;
    std::vector<std::unique_ptr<Stream>> streams;
    int failed = PA_OK;
    try {
      for (auto& [joining, prepared] : together) {
        options.push_back(prepared.options);
        onReads.push_back(monitorRead(prepared.queue));
      }
      streams = Stream::recordAll(connections_.shared(), options, std::move(onReads), &errors);
    } catch (const PulseError& error) {
      failed = error.code();
    } catch (const std::bad_alloc&) {
      failed = PA_ERR_INTERNAL;
    }
    for (std::size_t i = 0; i < together.size(); ++i) {
      auto& [joining, prepared] = together[i];
      const int error = failed != PA_OK ? failed : i < streams.size() && streams[i] ? PA_OK : errors.at(i);
      try {
        if (error != PA_OK) {
          unprepare(prepared);
          fail(error, "cannot open an audio stream");
        }
        joining->joined = joined(joining->index, joining->playing, prepared, std::move(streams[i]));
      } catch (...) {
        joining->failure = std::current_exception();
      }
    }
  }

  // Whether a stream's monitor waits to move off the shared connection: one whose stream
  // is corked waits until it plays, as a new monitor takes over only once it delivers.
  static bool waitsToMove(const Active& active) { return active.monitor.shared() && !active.handover && active.playing; }

  // Moves: the tap's recordings on the shared connection go to connections of its own
  // as soon as it can have them, the newest stream first (the likeliest to carry the
  // call), the output's monitor last. The worker's.
  void moveOffShared() {
    using Clock = std::chrono::steady_clock;
    if (looking_.interrupted() || (movesRetryAt_ && Clock::now() < *movesRetryAt_)) return;
    std::vector<Active*> waiting;
    for (const auto& active : inputs_) {
      if (waitsToMove(*active)) waiting.push_back(active.get());
    }
    std::sort(waiting.begin(), waiting.end(), [](const Active* a, const Active* b) { return a->index > b->index; });
    bool moved = true;
    for (Active* active : waiting) {
      Connections::Lease lease = connections_.own();
      if (!lease) return;
      if (!(moved = startHandover(*active, std::move(lease)))) break;
    }
    if (moved && clock_ && clock_->shared() && !clock_->hasEnded() && !looking_.interrupted()) {
      Connections::Lease lease = connections_.own();
      if (!lease) return;
      // The sum uses none of the output monitor's audio, and the streams pace it while the
      // new one is not there yet: the old one goes at once.
      try {
        std::optional<Recording> previous = std::exchange(clock_, record(groupClock_, groupClock(), std::move(lease)));
      } catch (const SystemAudioError&) {
        moved = false;
      }
    }
    if (moved) {
      movesRetryAt_.reset();
      movesRetryDelay_ = kFirstRetryDelay;
    } else {
      // The stream or the output went meanwhile, or the server did not answer: a look at
      // the streams sorts out the first, and a later try the second.
      movesRetryAt_ = Clock::now() + movesRetryDelay_;
      movesRetryDelay_ = std::min(movesRetryDelay_ * 2, kLongestRetryDelay);
    }
  }

  // When the worker next moves a recording off the shared connection; none while none is
  // there (or all are moving). The worker's.
  std::optional<std::chrono::steady_clock::time_point> movesAt() {
    const bool waiting =
        std::any_of(inputs_.begin(), inputs_.end(), [](const auto& active) { return waitsToMove(*active); }) ||
        (clock_ && clock_->shared() && !clock_->hasEnded());
    if (!waiting) return std::nullopt;
    const auto at = connections_.ownAt();
    return movesRetryAt_ ? std::max(at, *movesRetryAt_) : at;
  }

  // Opens the stream's new monitor on `lease`; it takes over once it delivers. False when
  // it could not be opened.
  bool startHandover(Active& active, Connections::Lease lease) {
    auto handover = std::make_shared<Handover>();
    try {
      handover->made = sum_->makeInput();
    } catch (const std::bad_alloc&) {
      return false;
    }
    handover->old = active.queue;
    Stream::Options options = monitorOptions(active.index, format_.sampleRate, format_.channelCount);
    options.onEnded = [this] { markDirty(); };
    Recording next;
    try {
      next = record(options, takingOver(handover), std::move(lease));
    } catch (const SystemAudioError&) {
      return false;
    }
    std::vector<Recording> going;  // after the lock
    std::lock_guard lock(mixerMutex_);
    active.handover = std::move(handover);
    active.next = std::move(next);
    settleLocked(active, going);
    return true;
  }

  // The read callback of a monitor that takes over from `handover->old` once it delivers.
  Stream::ReadCallback takingOver(std::shared_ptr<Handover> handover) {
    return [this, handover](const float* samples, std::size_t frames, const Stream::ReadTiming& timing) {
      bool settled = false;  // it took over or gave up just now: the worker settles it
      bool read = false;
      {
        std::lock_guard lock(mixerMutex_);
        if (!handover->queue && !handover->cancelled) {
          if (movesClosed_) return;
          settled = true;
          try {
            if (const auto& hook = tapHooks().noRoomToHandOver; hook && hook()) throw std::bad_alloc();
            handover->queue = sum_->add(std::move(handover->made));
            sum_->handOver(handover->old, handover->queue, static_cast<std::int64_t>(frames), timing.now);
          } catch (const std::bad_alloc&) {
            // No room among the queues: the old monitor records on, and this one goes.
            handover->cancelled = true;
          }
        }
        if (handover->queue) {
          sum_->streamRead(handover->queue, samples, static_cast<std::int64_t>(frames), timing.position, timing.now);
          dropped_.store(sum_->droppedFrames(), std::memory_order_relaxed);
          read = true;
        }
      }
      if (read) delivered_.notify_all();
      if (settled) {
        {
          std::lock_guard lock(workerMutex_);
          handedOver_ = true;
        }
        workerWake_.notify_all();
      }
    };
  }

  // Under mixerMutex_: a new monitor that took over is the stream's from here, and the
  // old one delivers what it still owes from before, as a stream that ended does
  // (handedOff_, then leaving_); one that was cancelled, or ended before it delivered,
  // goes: into `going`, to end after the lock (a stream's end waits for its callback,
  // which takes the lock). What it needs is allocated before anything moves: without the
  // memory, nothing does, and a later look settles it.
  void settleLocked(Active& active, std::vector<Recording>& going) {
    if (!active.handover) return;
    if (active.handover->queue) {
      std::unique_ptr<Active> off;
      try {
        off = std::make_unique<Active>(
            Active{.index = active.index, .queue = active.queue, .monitor = {}});
        handedOff_.reserve(handedOff_.size() + 1);
      } catch (const std::bad_alloc&) {
        return;
      }
      off->monitor = std::move(active.monitor);
      handedOff_.push_back(std::move(off));
      active.queue = active.handover->queue;
      active.monitor = std::move(active.next);
    } else if (active.handover->cancelled || active.next.hasEnded()) {
      try {
        going.reserve(going.size() + 1);
      } catch (const std::bad_alloc&) {
        return;
      }
      active.handover->cancelled = true;
      active.handover->made.reset();
      going.push_back(std::move(active.next));
    } else {
      return;
    }
    active.handover.reset();
  }

  // Under mixerMutex_: the move under way, unless its monitor took over already, is let go.
  void cancelLocked(Active& active, std::vector<Recording>& going) {
    settleLocked(active, going);
    if (!active.handover) return;
    active.handover->cancelled = true;
    settleLocked(active, going);
  }

  // At the end, once the worker is gone: the monitors that took over are the streams',
  // and no other takes over any more.
  void endMoves() {
    std::vector<Recording> going;  // after the lock
    std::lock_guard lock(mixerMutex_);
    for (auto* actives : {&inputs_, &leaving_}) {
      for (const auto& active : *actives) cancelLocked(*active, going);
    }
    takeHandedOffLocked();
  }

  // Under mixerMutex_: the monitors a new one took over from are let go as ended streams
  // are.
  void takeHandedOffLocked() {
    try {
      leaving_.reserve(leaving_.size() + handedOff_.size());
    } catch (const std::bad_alloc&) {
      return;  // a later look
    }
    for (auto& active : handedOff_) leaving_.push_back(std::move(active));
    handedOff_.clear();
  }

  void markDirty() {
    {
      std::lock_guard lock(workerMutex_);
      // When the server told of the first change not looked at yet: a stream that ended or
      // was corked did so by then, however late the worker looks.
      if (!dirty_) changedAt_ = HostClock::current().now();
      dirty_ = true;
    }
    workerWake_.notify_all();
  }

  // The worker: after every change of the server's playback streams, drops the recorded
  // streams that ended and joins the new ones that match. A look the server did not answer
  // whole (its streams or clients not listed in time, a monitor not opened) is made again
  // shortly, sooner than the next change: a busy server tells of a new stream once, and may
  // be too slow to answer when asked about it.
  void follow(const std::vector<std::uint32_t>& chosen) {
    ThreadTraits::nameCurrentThread("vorn.systap");
    Interruption::Scope scope(looking_);
    joinChosen(chosen);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> retryAt;
    auto retryDelay = kFirstRetryDelay;
    // The first change whose look the server did not answer (what it told of happened by
    // then), or none: the largest time.
    constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t unanswered = kNone;
    for (;;) {
      bool rescanning = false;
      std::uint64_t changedAt = 0;
      // While a recording is on the shared connection, the worker wakes whenever it may
      // move. (Asked before the lock: Connections may be busy connecting for the start.)
      const std::optional<Clock::time_point> moving = movesAt();
      {
        std::unique_lock lock(workerMutex_);
        const auto woken = [&] { return dirty_ || stopping_ || handedOver_; };
        std::optional<Clock::time_point> until = retryAt;
        // While a stream that ended still owes audio, it is looked at again now and then.
        if (!leaving_.empty()) {
          const auto soon = Clock::now() + std::chrono::milliseconds(50);
          until = std::min(until.value_or(soon), soon);
        }
        if (moving) until = std::min(until.value_or(*moving), *moving);
        if (until) {
          workerWake_.wait_until(lock, *until, woken);
        } else {
          workerWake_.wait(lock, woken);
        }
        if (stopping_) return;
        const bool retrying = retryAt && Clock::now() >= *retryAt;
        rescanning = dirty_ || retrying;
        handedOver_ = false;
        changedAt = dirty_ ? changedAt_ : HostClock::current().now();
        changedAt = std::min(changedAt, unanswered);
        dirty_ = false;
      }
      if (!rescanning) {
        letGo();
        moveOffShared();
        continue;
      }
      const Look look = rescan(changedAt);
      if (looking_.interrupted()) {
        // The stop cut the look short: its own last look takes up what this one was for.
        std::lock_guard lock(workerMutex_);
        changedAt_ = dirty_ ? std::min(changedAt_, changedAt) : changedAt;
        dirty_ = true;
        return;
      }
      switch (look) {
        case Look::answered:
          unanswered = kNone;
          retryAt.reset();
          retryDelay = kFirstRetryDelay;
          continue;
        case Look::unanswered: unanswered = changedAt; break;
        case Look::streamsMissed: unanswered = kNone; break;
      }
      retryAt = Clock::now() + retryDelay;
      retryDelay = std::min(retryDelay * 2, kLongestRetryDelay);
    }
  }

  // How a look at the server's streams went: the streams were not listed in time (nothing
  // was looked at), or some that match could not be told apart or recorded.
  enum class Look { answered, unanswered, streamsMissed };

  // Looks at the server's streams after a change it told of at host time `changedAt`;
  // `following`, as the running tap does (the stop's last look only bounds what streams
  // owe): follows the output, opens new monitors for streams that moved and joins new ones.
  Look rescan(std::uint64_t changedAt, bool following = true) {
    // A stream's new monitor comes first when the output merely changed: until it runs,
    // the stream's audio is lost, while the sum does without the output's monitor (the
    // streams pace it). An output that ended is looked at first: the server may have gone.
    if (following && clock_->hasEnded()) followOutput();
    if (outputGone_.load(std::memory_order_acquire)) return Look::answered;
    int error = 0;
    // The stop's look only bounds what streams owe: the stop waits no longer for it.
    const std::optional<std::vector<SinkInputInfo>> listed =
        connection_.sinkInputs(error, following ? kAnswerTimeout : kStopLookTimeout);
    std::vector<std::pair<std::unique_ptr<Active>, bool>> moved;  // and whether it plays
    std::vector<Recording> going;  // monitors let go, to end after the lock
    if (listed) {
      const auto infoOf = [&](std::uint32_t index) {
        return std::find_if(listed->begin(), listed->end(), [&](const SinkInputInfo& info) { return info.index == index; });
      };
      // Ended: the server removed the stream. Its monitor may still hand over what it
      // played before (a busy server holds it back): it stays until that has come or the
      // monitor ends too. A stream that is corked hands over nothing, and the sum waits
      // only for what it played before the cork.
      for (auto& active : inputs_) {
        const auto info = infoOf(active->index);
        // A move off the shared connection goes on only while the stream plays on where
        // it played: the monitor that took over, if one did, is the stream's from here.
        std::lock_guard lock(mixerMutex_);
        settleLocked(*active, going);
        if (info == listed->end() || active->monitor.hasEnded() || info->corked) cancelLocked(*active, going);
        if (info != listed->end() && active->monitor.hasEnded() && following) {
          // The stream plays on but its monitor ended: PulseAudio ends a stream's monitors
          // when the stream moves to another output. A new one takes over at once.
          moved.emplace_back(std::move(active), !info->corked);
          continue;
        }
        if (info == listed->end() || active->monitor.hasEnded()) {
          sum_->leave(active->queue, changedAt);
          leaving_.push_back(std::move(active));
        } else {
          sum_->setPlaying(active->queue, !info->corked, changedAt);
          active->playing = !info->corked;
        }
      }
      std::erase(inputs_, nullptr);
    }
    if (!moved.empty()) {
      std::vector<Joining> joinings;
      for (auto& [active, playing] : moved) {
        joinings.push_back({.index = active->index, .playing = playing, .replacing = active->queue});
      }
      joinAll(joinings);
      for (Joining& joining : joinings) {
        if (joining.joined) {
          inputs_.push_back(std::move(joining.joined));
        } else {
          // No new monitor: the stream is left out from here, what it owed counted. (The
          // joinings are in the order they were joined, not the order they were moved.)
          std::lock_guard lock(mixerMutex_);
          sum_->remove(joining.replacing);
        }
      }
    }
    moved.clear();  // their ended monitors, after the lock
    going.clear();
    letGo();
    if (following) followOutput();
    if (!following || outputGone_.load(std::memory_order_acquire)) return Look::answered;
    if (!listed) return Look::unanswered;
    bool whole = true;
    std::vector<Joining> joinings;
    const std::vector<SystemAudioProcess> processes = processesOf(connection_, *listed, &whole);
    for (const SystemAudioProcess& process : processes) {
      // A paused stream is joined once it plays (see startGroup()).
      if (!process.isRunningOutput || isRecorded(process.objectID) || !isWanted(process)) continue;
      joinings.push_back({.index = process.objectID});
    }
    if (looking_.interrupted()) return Look::answered;
    if (!joinAndKeep(joinings)) whole = false;
    noteMissing(processes);
    return whole ? Look::answered : Look::streamsMissed;
  }

  // Whether the tap records `process`: one chosen at the start, or one that joins.
  bool isWanted(const SystemAudioProcess& process) const {
    return chosen_.count(process.objectID) || (joins_ && joins_(process));
  }

  bool isRecorded(std::uint32_t index) const {
    return std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& active) { return active->index == index; });
  }

  // The streams that play and that the tap records no part of now though it would, as the
  // server lists them.
  void noteMissing(const std::vector<SystemAudioProcess>& processes) {
    std::vector<SystemAudioProcess> missing;
    for (const SystemAudioProcess& process : processes) {
      if (process.isRunningOutput && isWanted(process) && !isRecorded(process.objectID)) {
        missing.push_back(process);
      }
    }
    std::lock_guard lock(missingMutex_);
    missing_ = std::move(missing);
  }

  // The streams chosen at the start, all joined at once before the first look; the sum
  // waits no more for those that did not join.
  void joinChosen(const std::vector<std::uint32_t>& chosen) {
    std::vector<Joining> joinings;
    for (std::uint32_t index : chosen) joinings.push_back({.index = index});
    joinAndKeep(joinings);
    releaseReserved();
  }

  // Joins the streams and keeps those that joined; false when one that is still there
  // could not be recorded.
  bool joinAndKeep(std::vector<Joining>& joinings) {
    joinAll(joinings);
    bool whole = true;
    for (Joining& joining : joinings) {
      if (joining.joined) {
        inputs_.push_back(std::move(joining.joined));
      } else if (!keptOut(joining)) {
        whole = false;
      }
    }
    return whole;
  }

  // A stream that did not join: one that is gone again has nothing to record; one cut
  // short by the stop was not left out. Otherwise (not answered in time, refused, no
  // memory for its queue) it is left out until a look records it, and counted once; then
  // false.
  bool keptOut(const Joining& joining) {
    try {
      std::rethrow_exception(joining.failure);
    } catch (const SystemAudioError& error) {
      if (error.code() == PA_ERR_NOENTITY) return true;
    } catch (...) {
    }
    if (looking_.interrupted()) return true;
    leaveOut(joining.index);
    return false;
  }

  void leaveOut(std::uint32_t index) {
    if (std::find(leftOutStreams_.begin(), leftOutStreams_.end(), index) != leftOutStreams_.end()) return;
    leftOutStreams_.push_back(index);
    leftOut_.fetch_add(1, std::memory_order_relaxed);
  }

  // Lets go of the streams that ended once they owe nothing more (or their monitor ended
  // too), and frees the queues mixed out.
  void letGo() {
    // The streams end after the lock (a stream's end waits for its callback, which takes
    // it), and only then are the queues mixed out freed: until its stream has ended, a
    // callback may still deliver into a queue.
    std::vector<std::unique_ptr<Active>> gone;
    std::vector<Recording> going;
    {
      std::lock_guard lock(mixerMutex_);
      for (auto& active : inputs_) settleLocked(*active, going);
      takeHandedOffLocked();
      for (auto& active : leaving_) {
        if (sum_->owes(active->queue) && !active->monitor.hasEnded()) continue;
        sum_->remove(active->queue);
        gone.push_back(std::move(active));
      }
      std::erase(leaving_, nullptr);
    }
    if (const auto& hook = tapHooks().endingStreams; hook && !gone.empty()) {
      std::vector<const void*> queues;
      for (const auto& active : gone) queues.push_back(active->queue);
      hook(queues);
    }
    going.clear();
    gone.clear();
    std::vector<std::unique_ptr<TapMixer::Input>> finished;  // freed after the lock
    {
      std::lock_guard lock(mixerMutex_);
      finished = sum_->collect();
    }
    if (const auto& hook = tapHooks().freeing) {
      for (const auto& queue : finished) hook(queue.get());
    }
  }

  Connection& connection_;
  std::function<bool(const SystemAudioProcess&)> joins_;
  std::set<std::uint32_t> chosen_;  // the streams asked for at the start
  SystemAudio::Callback onBuffer_;
  SystemAudioFormat format_;

  Connections connections_;  // declared before the recordings: they end first

  std::mutex mixerMutex_;  // the sum: the streams' thread sums, the worker changes
  std::optional<TapSum> sum_;
  std::map<std::uint32_t, TapMixer::Input*> reserved_;  // queues of streams to join, put in at the start
  bool movesClosed_ = false;  // the tap stops: no monitor takes over any more (mixerMutex_)
  std::atomic<std::int64_t> dropped_{0};
  std::condition_variable delivered_;         // a stream delivered: the stop's wait looks again
  std::atomic<int> leftOut_{0};             // streams left out for a time (leaveOut())
  std::vector<std::uint32_t> leftOutStreams_;  // which; the worker's alone
  mutable std::mutex missingMutex_;
  std::vector<SystemAudioProcess> missing_;  // streams it would record and records no part of now

  std::mutex workerMutex_;
  std::condition_variable workerWake_;
  Interruption looking_;  // the worker's waits on the server, and its joins'; the stop interrupts them
  bool dirty_ = false;
  bool handedOver_ = false;  // a new monitor took over: the old one is let go
  std::uint64_t changedAt_ = 0;  // the host time of the first change since the last look
  // When a move off the shared connection that failed is tried again, and how long the
  // next failure waits; the worker's.
  std::optional<std::chrono::steady_clock::time_point> movesRetryAt_;
  std::chrono::milliseconds movesRetryDelay_ = kFirstRetryDelay;
  bool stopping_ = false;
  bool stopped_ = false;  // the owner's alone
  std::thread worker_;

  std::optional<StreamClock> clockTiming_;  // the clock stream's callback alone writes it
  bool systemWide_;
  std::string sinkName_;  // the output recorded (a system-wide tap) or pacing the sum (the worker's)
  Stream::Options groupClock_;  // how an application's tap records that output (the worker's)
  std::atomic<bool> defaultChanged_{false};
  bool movedAway_ = false;
  std::atomic<bool> outputGone_{false};  // an application's tap: no output paces it any more

  // The recordings, declared after everything their callbacks use (the sum, the worker's
  // lock), so that they end first however the tap goes. The worker's (and the start's
  // and the stop's) alone.
  std::vector<std::unique_ptr<Active>> inputs_;
  std::vector<std::unique_ptr<Active>> leaving_;    // ended streams that still owe audio
  std::vector<std::unique_ptr<Active>> handedOff_;  // monitors a new one took over from, for leaving_
  // Declared last, so that a start that fails half-way ends their callbacks before the
  // state they use goes.
  std::unique_ptr<Connection::Subscription> subscription_;
  std::unique_ptr<Connection::Subscription> serverChanges_;
  std::optional<Recording> clock_;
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
