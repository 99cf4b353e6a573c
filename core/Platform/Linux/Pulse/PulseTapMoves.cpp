// A system-audio tap over PulseAudio: its recordings move off the shared connection to
// connections of its own, each stream's new monitor taking over from its old one.

#include "Platform/Linux/Pulse/PulseTap.hpp"

#include <algorithm>
#include <mutex>
#include <new>
#include <utility>

#include "Platform/Linux/Pulse/PulseSystemAudio.hpp"
#include "Platform/Linux/Pulse/PulseTapHooks.hpp"

namespace vorn::pulse::detail {

// Moves: the tap's recordings on the shared connection go to connections of its own
// as soon as it can have them, the newest stream first (the likeliest to carry the
// call), the output's monitor last. The worker's.
void PulseTap::moveOffShared() {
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
      movesRetryDelay_ = kFirstRetryDelay;
    } catch (const SystemAudioError&) {
      moved = false;
    }
  }
  // The back-off starts afresh only once a move is made (the output's monitor moved, or a
  // new monitor took over): a new monitor that opens and then finds no room backs off
  // further.
  if (moved) {
    movesRetryAt_.reset();
  } else {
    // The stream or the output went meanwhile, or the server did not answer: a look at
    // the streams sorts out the first, and a later try the second.
    backOffMoves();
  }
}

// The next move off the shared connection waits: 0.1 s after the first failure, doubling
// up to 1.6 s. The worker's (and the stop's, once the worker is gone).
void PulseTap::backOffMoves() {
  movesRetryAt_ = std::chrono::steady_clock::now() + movesRetryDelay_;
  movesRetryDelay_ = std::min(movesRetryDelay_ * 2, kLongestRetryDelay);
}

// When the worker next moves a recording off the shared connection; none while none is
// there (or all are moving). The worker's.
std::optional<std::chrono::steady_clock::time_point> PulseTap::movesAt() {
  const bool waiting =
      std::any_of(inputs_.begin(), inputs_.end(), [](const auto& active) { return waitsToMove(*active); }) ||
      (clock_ && clock_->shared() && !clock_->hasEnded());
  if (!waiting) return std::nullopt;
  const auto at = connections_.ownAt();
  return movesRetryAt_ ? std::max(at, *movesRetryAt_) : at;
}

// Opens the stream's new monitor on `lease`; it takes over once it delivers. False when
// it could not be opened.
bool PulseTap::startHandover(Active& active, Connections::Lease lease) {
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
Stream::ReadCallback PulseTap::takingOver(std::shared_ptr<Handover> handover) {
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
          handover->noRoom = true;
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
// memory, nothing does, and a later look settles it. One that found no room is a move
// that failed: the next waits its back-off, rather than opening another monitor at once
// on a loaded server while the queues stay at their cap.
void PulseTap::settleLocked(Active& active, std::vector<Recording>& going) {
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
    movesRetryDelay_ = kFirstRetryDelay;
  } else if (active.handover->cancelled || active.next.hasEnded()) {
    try {
      going.reserve(going.size() + 1);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (active.handover->noRoom) backOffMoves();
    active.handover->cancelled = true;
    active.handover->made.reset();
    going.push_back(std::move(active.next));
  } else {
    return;
  }
  active.handover.reset();
}

// Under mixerMutex_: the move under way, unless its monitor took over already, is let go.
void PulseTap::cancelLocked(Active& active, std::vector<Recording>& going) {
  settleLocked(active, going);
  if (!active.handover) return;
  active.handover->cancelled = true;
  settleLocked(active, going);
}

// At the end, once the worker is gone: the monitors that took over are the streams',
// and no other takes over any more.
void PulseTap::endMoves() {
  std::vector<Recording> going;  // after the lock
  std::lock_guard lock(mixerMutex_);
  for (auto* actives : {&inputs_, &leaving_}) {
    for (const auto& active : *actives) cancelLocked(*active, going);
  }
  takeHandedOffLocked();
}

// Under mixerMutex_: the monitors a new one took over from are let go as ended streams
// are.
void PulseTap::takeHandedOffLocked() {
  try {
    leaving_.reserve(leaving_.size() + handedOff_.size());
  } catch (const std::bad_alloc&) {
    return;  // a later look
  }
  for (auto& active : handedOff_) leaving_.push_back(std::move(active));
  handedOff_.clear();
}

}  // namespace vorn::pulse::detail
