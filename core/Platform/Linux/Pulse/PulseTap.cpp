// A system-audio tap over PulseAudio: its start, what it records, and its stop.

#include "Platform/Linux/Pulse/PulseTap.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "Platform/HostClock.hpp"
#include "Platform/ThreadTraits.hpp"
#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"

namespace vorn::pulse {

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

namespace detail {

namespace {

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

// Whether the server is PipeWire's PulseAudio service ("PulseAudio (on PipeWire 0.3.65)").
bool isPipeWire(const ServerInfo& server) { return server.serverName.find("PipeWire") != std::string::npos; }

}  // namespace

PulseTap::PulseTap(Connection& connection, const SystemAudioTapRequest& request, SystemAudio::Callback onBuffer)
    : connection_(connection),
      joins_(request.joins),
      onBuffer_(std::move(onBuffer)),
      onLive_(request.live),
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
PulseTap::~PulseTap() {
  try {
    end(false, nullptr);
  } catch (...) {
  }
}

bool PulseTap::hasEnded() {
  if (!systemWide_) return outputGone_.load(std::memory_order_acquire);
  if (!clock_ || clock_->hasEnded()) return true;
  if (!movedAway_ && defaultChanged_.exchange(false, std::memory_order_acq_rel)) {
    const auto server = connection_.serverInfo();
    movedAway_ = server && !server->defaultSinkName.empty() && server->defaultSinkName != sinkName_;
  }
  return movedAway_;
}

// Ends the tap; `waiting`, after what the streams still owe of what played before now.
void PulseTap::end(bool waiting, const WhileStopping& whileStopping) {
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
  // The live view ends at the stop: what the stop waits for below is the track's alone.
  liveTicker_.request_stop();
  if (liveTicker_.joinable()) liveTicker_.join();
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

// The streams go on delivering after the stop: the sum takes what they played before it,
// as it comes, up to the stop or for as long as the server keeps a held stream. A
// stream whose monitor the server ended can deliver nothing more. The owner's
// `whileStopping` runs between the waits until it throws: `failure` keeps the first
// failure, and the wait goes on without it.
void PulseTap::waitForTheStop(const WhileStopping& whileStopping, std::exception_ptr& failure) {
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

Stream::Options PulseTap::streamOptions(std::optional<std::string> device, int channels) const {
  Stream::Options options;
  options.name = "vorn-capture-tap";
  options.device = std::move(device);
  options.sampleRate = static_cast<std::uint32_t>(format_.sampleRate);
  options.channels = static_cast<std::uint8_t>(channels);
  options.fragmentFrames = kTapFragmentFrames;
  return options;
}

// Records on `lease`, or on a place Connections gives.
PulseTap::Recording PulseTap::record(const Stream::Options& options, Stream::ReadCallback onRead,
                                     Connections::Lease lease) {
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
// `latestHostTime`, to `to`: the track's callback, or the live view's.
void PulseTap::deliver(const SystemAudio::Callback& to, const float* samples, std::int64_t frames,
                       std::optional<std::uint64_t> hostTime, std::optional<std::uint64_t> latestHostTime) {
  AudioInputBuffer buffer;
  buffer.hostTime = hostTime;
  buffer.latestHostTime = latestHostTime;
  buffer.channels = &samples;
  buffer.channelCount = format_.channelCount;
  buffer.interleaved = true;
  buffer.frames = frames;
  to(buffer);
}

// The live view, every few tens of milliseconds by the host clock: the streams' reads and
// the output's monitor hand it out as they come, but a server that holds the tap back
// holds them all.
void PulseTap::tickLive(const std::stop_token& stopping) {
  ThreadTraits::nameCurrentThread("vorn.systap.live");
  std::unique_lock wait(liveTickMutex_);
  while (!liveTick_.wait_for(wait, stopping, kLiveTick, [] { return false; }) && !stopping.stop_requested()) {
    std::lock_guard lock(mixerMutex_);
    sum_->live(HostClock::current().now());
  }
}

// The stream that times the track: the output's monitor, ended rather than moved when
// the output goes away.
Stream::Options PulseTap::clockOptions(const SinkInfo& sink, int channels) const {
  Stream::Options options = streamOptions(sink.monitorSourceName, channels);
  options.dontMove = true;
  return options;
}

void PulseTap::startSystemWide(const SinkInfo& sink) {
  clock_ = record(clockOptions(sink, format_.channelCount),
                  [this](const float* samples, std::size_t frames, const Stream::ReadTiming& timing) {
                    clockTiming_->note(timing.now, timing.streamTime, timing.position,
                                       static_cast<std::int64_t>(frames));
                    deliver(onBuffer_, samples, static_cast<std::int64_t>(frames),
                            clockTiming_->hostTimeOf(timing.position), clockTiming_->latestHostTimeOf(timing.position));
                  });
}

void PulseTap::startGroup(const SinkInfo& sink, const std::vector<std::uint32_t>& chosen) {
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
    TapSum::Output live;
    if (onLive_) {
      live = [this](const float* samples, std::int64_t frames, std::uint64_t hostTime) {
        deliver(onLive_, samples, frames, hostTime, hostTime);
      };
    }
    sum_.emplace(format_.channelCount, format_.sampleRate, TapSum::limits(format_.sampleRate, kTapFragmentFrames, format_.channelCount),
                 kSumPieceFrames, HostClock::current().timeBase(), HostClock::current().now(),
                 [this](const float* samples, std::int64_t frames, std::uint64_t hostTime) {
                   deliver(onBuffer_, samples, frames, hostTime, hostTime);
                 },
                 std::move(live));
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
  if (onLive_) liveTicker_ = std::jthread([this](const std::stop_token& stopping) { tickLive(stopping); });
  worker_ = std::thread([this, others] { follow(others); });
  markDirty();  // a stream may have started between the listing and the interest
}

// Puts the streams' queues into the sum now, for their joins to take.
void PulseTap::reserve(const std::vector<std::uint32_t>& processes) {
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
TapMixer::Input* PulseTap::takeReservedLocked(std::uint32_t index) {
  const auto found = reserved_.find(index);
  if (found == reserved_.end()) return nullptr;
  TapMixer::Input* queue = found->second;
  reserved_.erase(found);
  return queue;
}

// The queues reserved for streams that were not joined: the sum waits for them no more.
void PulseTap::releaseReserved() {
  std::lock_guard lock(mixerMutex_);
  for (const auto& [index, queue] : reserved_) sum_->remove(queue);
  reserved_.clear();
}

// An application's tap is paced by the default output's monitor; when that ends (the
// output went away, or the server), the worker looks at where the output is now.
Stream::Options PulseTap::groupClockOptions(const SinkInfo& sink) {
  Stream::Options options = clockOptions(sink, 1);
  options.onEnded = [this] { markDirty(); };
  return options;
}

Stream::ReadCallback PulseTap::groupClock() {
  return [this](const float*, std::size_t, const Stream::ReadTiming& timing) {
    std::lock_guard lock(mixerMutex_);
    sum_->clockRead(timing.now);
    dropped_.store(sum_->droppedFrames(), std::memory_order_relaxed);
  };
}

}  // namespace detail

}  // namespace vorn::pulse
