// A system-audio tap over PulseAudio: how playback streams join its sum.

#include "Platform/Linux/Pulse/PulseTap.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"
#include "Platform/Linux/Pulse/PulseTapHooks.hpp"

namespace vorn::pulse::detail {

// The read callback of a stream's monitor, whose audio goes into `queue`.
Stream::ReadCallback PulseTap::monitorRead(TapMixer::Input* queue) {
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

// Puts one playback stream into the sum (its queue reserved at the start, or a new
// one); `playing` when it is not corked; `replacing`, the queue of the stream's monitor
// that the server ended, which the new one continues. Its monitor goes on `lease`, or on
// a place Connections gives. Throws std::bad_alloc when there is no memory for its queue.
PulseTap::Prepared PulseTap::prepare(std::uint32_t index, bool playing, TapMixer::Input* replacing,
                                     Connections::Lease lease) {
  Prepared prepared;
  prepared.index = index;
  {
    std::lock_guard lock(mixerMutex_);
    prepared.queue = takeReservedLocked(index);
  }
  prepared.reserved = prepared.queue != nullptr;
  if (!prepared.queue) {
    std::unique_ptr<TapMixer::Input> made = sum_->makeInput();
    std::lock_guard lock(mixerMutex_);
    prepared.queue = sum_->add(std::move(made));
  }
  if (const auto& hook = tapHooks().joining) hook(index, prepared.queue);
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

// A stream whose monitor did not open (`error`, the server's why, where it said) leaves
// the sum. One whose queue was reserved at the start keeps it for the next join, unless
// the stream has ended: the start's joins leave such a stream to the worker, and the sum
// then waits for it from the start as for the other chosen streams the worker joins,
// where a new queue would take it up only where the worker's join finds it, its audio up
// to there lost and not counted. What the worker's first joins leave out goes with the
// rest of the reserve (releaseReserved()).
void PulseTap::unprepare(const Prepared& prepared, int error) {
  std::lock_guard lock(mixerMutex_);
  if (prepared.reserved && error != PA_ERR_NOENTITY) {
    try {
      reserved_.emplace(prepared.index, prepared.queue);
      return;
    } catch (const std::bad_alloc&) {
    }
  }
  sum_->remove(prepared.queue);
}

// The recording of a stream whose monitor opened. Without the memory for it, the monitor
// ends and the stream leaves the sum (std::bad_alloc).
std::unique_ptr<PulseTap::Active> PulseTap::joined(std::uint32_t index, bool playing, Prepared& prepared,
                                                   std::unique_ptr<Stream> stream) {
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
std::unique_ptr<PulseTap::Active> PulseTap::join(std::uint32_t index, bool playing, TapMixer::Input* replacing,
                                                 Connections::Lease lease) {
  Prepared prepared = prepare(index, playing, replacing, std::move(lease));
  std::unique_ptr<Stream> stream;
  try {
    stream = Stream::record(prepared.lease.connection(), prepared.options, monitorRead(prepared.queue));
  } catch (const PulseError& error) {
    unprepare(prepared, error.code());
    fail(error.code(), error.what());
  }
  return joined(index, playing, prepared, std::move(stream));
}

// Joins the streams, newest first: the tab opened last is the likeliest to carry the
// call. A server makes new recordings ready one at a time (PipeWire about 45 ms each,
// more when busy); asked for together it makes them ready all at the end, the newest as
// late as the rest (measured: with twenty streams, the newest one's audio came 0.9 to
// 1.4 s after the start when its monitor and connection were asked for with all the
// others', 0.1 s when alone first). So each connection of the tap's own is asked for
// its recording in turn; those that go on the shared connection (a full server) are
// asked for together, in about the time of one, as their queues wait in the sum. Ends
// at once when the stop is asked: each join's waits follow the worker's interruption.
void PulseTap::joinAll(std::vector<Joining>& joinings) {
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
        unprepare(prepared, error.code());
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
void PulseTap::joinTogether(std::vector<std::pair<Joining*, Prepared>>& together) {
  std::vector<Stream::Options> options;
  std::vector<Stream::ReadCallback> onReads;
  std::vector<int> errors;
  std::vector<std::unique_ptr<Stream>> streams;
  Stream::Watch watch{.ready = tapHooks().readyTogether};
  int failed = PA_OK;
  try {
    for (auto& [joining, prepared] : together) {
      options.push_back(prepared.options);
      onReads.push_back(monitorRead(prepared.queue));
    }
    streams = Stream::recordAll(connections_.shared(), options, std::move(onReads), &errors, &watch);
  } catch (const PulseError& error) {
    failed = error.code();
  } catch (const std::bad_alloc&) {
    failed = PA_ERR_INTERNAL;
  }
  if (const auto& hook = tapHooks().joinedTogether) hook(watch.waitsRanOut);
  for (std::size_t i = 0; i < together.size(); ++i) {
    auto& [joining, prepared] = together[i];
    const int error = failed != PA_OK ? failed : i < streams.size() && streams[i] ? PA_OK : errors.at(i);
    try {
      if (error != PA_OK) {
        unprepare(prepared, error);
        fail(error, "cannot open an audio stream");
      }
      joining->joined = joined(joining->index, joining->playing, prepared, std::move(streams[i]));
    } catch (...) {
      joining->failure = std::current_exception();
    }
  }
}

// The streams chosen at the start, all joined at once before the first look; the sum
// waits no more for those that did not join.
void PulseTap::joinChosen(const std::vector<std::uint32_t>& chosen) {
  std::vector<Joining> joinings;
  for (std::uint32_t index : chosen) joinings.push_back({.index = index});
  joinAndKeep(joinings);
  releaseReserved();
}

// Joins the streams and keeps those that joined; false when one that is still there
// could not be recorded.
bool PulseTap::joinAndKeep(std::vector<Joining>& joinings) {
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
bool PulseTap::keptOut(const Joining& joining) {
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

void PulseTap::leaveOut(std::uint32_t index) {
  if (std::find(leftOutStreams_.begin(), leftOutStreams_.end(), index) != leftOutStreams_.end()) return;
  leftOutStreams_.push_back(index);
  leftOut_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace vorn::pulse::detail
