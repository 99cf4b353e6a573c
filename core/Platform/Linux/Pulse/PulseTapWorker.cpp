// A system-audio tap over PulseAudio: its worker, which follows the server's playback
// streams and default output.

#include "Platform/Linux/Pulse/PulseTap.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "Platform/HostClock.hpp"
#include "Platform/Linux/Pulse/PulseTapHooks.hpp"
#include "Platform/ThreadTraits.hpp"

namespace vorn::pulse::detail {

namespace {

// How long the stop's own look at the streams waits for the server's answer.
constexpr std::chrono::milliseconds kStopLookTimeout{250};

}  // namespace

// Moves the pacing to the default output once it is another one. The application's
// streams go on where they play (a desktop moves them to the new default), so the tap
// goes on; it ends only when its output ended and no other is the default (the server
// went away, or came back afresh).
void PulseTap::followOutput() {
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

void PulseTap::markDirty() {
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
void PulseTap::follow(const std::vector<std::uint32_t>& chosen) {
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
    // Moves are made after a look too: a steady run of changes (a browser's tabs opening
    // and closing) would otherwise keep the recordings on the starved shared connection.
    moveOffShared();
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

// Looks at the server's streams after a change it told of at host time `changedAt`;
// `following`, as the running tap does (the stop's last look only bounds what streams
// owe): follows the output, opens new monitors for streams that moved and joins new ones.
PulseTap::Look PulseTap::rescan(std::uint64_t changedAt, bool following) {
  // A stream's new monitor comes first when the output merely changed: until it runs,
  // the stream's audio is lost, while the sum does without the output's monitor (the
  // streams pace it). An output that ended is looked at first: the server may have gone.
  if (following && clock_->hasEnded()) followOutput();
  if (outputGone_.load(std::memory_order_acquire)) return Look::answered;
  int error = 0;
  // The stop's look only bounds what streams owe: the stop waits no longer for it.
  std::optional<std::vector<SinkInputInfo>> listed =
      connection_.sinkInputs(error, following ? kAnswerTimeout : kStopLookTimeout);
  if (const auto& hook = tapHooks().listed; hook && listed && following) hook(*listed);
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
    if (isRecorded(process.objectID) || !isWanted(process)) continue;
    // A paused stream is joined once it plays (see startGroup()). The server may tell of
    // its start before it lists it as playing, and not again: it is looked at again soon.
    if (!process.isRunningOutput) {
      whole = false;
      continue;
    }
    joinings.push_back({.index = process.objectID});
  }
  if (looking_.interrupted()) return Look::answered;
  if (!joinAndKeep(joinings)) whole = false;
  noteMissing(processes);
  return whole ? Look::answered : Look::streamsMissed;
}

// Whether the tap records `process`: one chosen at the start, or one that joins.
bool PulseTap::isWanted(const SystemAudioProcess& process) const {
  return chosen_.count(process.objectID) || (joins_ && joins_(process));
}

bool PulseTap::isRecorded(std::uint32_t index) const {
  return std::any_of(inputs_.begin(), inputs_.end(), [&](const auto& active) { return active->index == index; });
}

// The streams that play and that the tap records no part of now though it would, as the
// server lists them.
void PulseTap::noteMissing(const std::vector<SystemAudioProcess>& processes) {
  std::vector<SystemAudioProcess> missing;
  for (const SystemAudioProcess& process : processes) {
    if (process.isRunningOutput && isWanted(process) && !isRecorded(process.objectID)) {
      missing.push_back(process);
    }
  }
  std::lock_guard lock(missingMutex_);
  missing_ = std::move(missing);
}

// Lets go of the streams that ended once they owe nothing more (or their monitor ended
// too), and frees the queues mixed out.
void PulseTap::letGo() {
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

}  // namespace vorn::pulse::detail
