#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

#include <algorithm>
#include <new>

namespace vorn::pulse {

namespace {

bool silent(const float* samples, std::int64_t count) {
  return std::all_of(samples, samples + count, [](float sample) { return sample == 0.0f; });
}

// The frames among `frames` that carry sound: any sample that is not exact zero.
std::int64_t soundFrames(const float* samples, std::int64_t frames, int channels) {
  std::int64_t sound = 0;
  for (std::int64_t i = 0; i < frames; ++i, samples += channels) sound += silent(samples, channels) ? 0 : 1;
  return sound;
}

// The sound two monitors of a stream must share, sample for sample, before one is placed
// by the other: a few hundred frames of real audio agree at one shift only, but for
// content that repeats exactly (a pure tone), where the shift nearest the monitor's own
// placement is taken.
constexpr std::int64_t kCommonSound = 256;

}  // namespace

TapMixer::Input::Input(int channels, std::int64_t chunkFrames, std::int64_t firstChunks, std::int64_t mostChunks)
    : channels_(channels), chunk_(chunkFrames), firstChunks_(firstChunks) {
  slots_.resize(static_cast<std::size_t>(mostChunks));
  silent_.resize(static_cast<std::size_t>(mostChunks), 0);
  spare_.reserve(static_cast<std::size_t>(mostChunks));
  for (std::int64_t i = 0; i < firstChunks; ++i) {
    spare_.push_back(std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(chunk_ * channels_)));
    ++held_;
  }
}

bool TapMixer::Input::needsChunk(bool sound) const {
  return sound && !slots_[static_cast<std::size_t>(tail() / chunk_)];
}

void TapMixer::Input::append(const float* samples, std::int64_t frames, bool sound) {
  const std::int64_t tail = this->tail();
  const auto index = static_cast<std::size_t>(tail / chunk_);
  auto& slot = slots_[index];
  if (!slot && sound) {
    slot = std::move(spare_.back());  // needsChunk() said it takes one, and there is one
    spare_.pop_back();
    // The silence queued in it so far, which had no memory behind it.
    if (silent_[index]) std::fill_n(slot.get(), tail % chunk_ * channels_, 0.0f);
    silent_[index] = 0;
  }
  if (!slot) {
    silent_[index] = 1;
  } else if (samples) {
    std::copy_n(samples, frames * channels_, frame(tail));
  } else {
    std::fill_n(frame(tail), frames * channels_, 0.0f);
  }
  size_ += frames;
  next_ += frames;
}

void TapMixer::Input::release(std::int64_t slot) {
  const auto index = static_cast<std::size_t>(slot % static_cast<std::int64_t>(slots_.size()));
  if (slots_[index]) spare_.push_back(std::move(slots_[index]));
  silent_[index] = 0;
}

void TapMixer::Input::releaseIfEmpty() {
  if (size_ > 0) return;
  release(first_ / chunk_);
  first_ -= first_ % chunk_;
}

std::int64_t TapMixer::Input::silentChunks(std::int64_t from, std::int64_t to) const {
  std::int64_t count = 0;
  for (std::int64_t slot = from / chunk_; slot * chunk_ < to; ++slot) {
    const auto index = static_cast<std::size_t>(slot % static_cast<std::int64_t>(slots_.size()));
    count += !slots_[index] && silent_[index] ? 1 : 0;
  }
  return count;
}

bool TapMixer::Input::canPullBack(std::int64_t frames, std::int64_t back) const {
  const std::int64_t from = first_ + size_ - frames;
  return silentChunks(from - back, from + frames) <= static_cast<std::int64_t>(spare_.size());
}

void TapMixer::Input::pullBack(std::int64_t frames, std::int64_t back) {
  const std::int64_t ring = ringFrames();
  const std::int64_t from = first_ + size_ - frames;  // ring index of the first of them, unwrapped
  // Frames are moved one by one: every chunk they pass through is given memory first
  // (canPullBack() said there is enough).
  for (std::int64_t slot = (from - back) / chunk_; slot * chunk_ < from + frames; ++slot) {
    const auto index = static_cast<std::size_t>(slot % static_cast<std::int64_t>(slots_.size()));
    if (slots_[index] || !silent_[index]) continue;
    slots_[index] = std::move(spare_.back());
    spare_.pop_back();
    std::fill_n(slots_[index].get(), chunk_ * channels_, 0.0f);
    silent_[index] = 0;
  }
  for (std::int64_t i = 0; i < frames; ++i) {
    std::copy_n(frame((from + i) % ring), channels_, frame((from - back + i) % ring));
  }
  // The chunks past the new end hold nothing queued any more.
  const std::int64_t oldEnd = first_ + size_, end = oldEnd - back;
  for (std::int64_t slot = (end + chunk_ - 1) / chunk_; slot < (oldEnd + chunk_ - 1) / chunk_; ++slot) release(slot);
  size_ -= back;
  next_ -= back;
  releaseIfEmpty();
}

void TapMixer::Input::discard(std::int64_t frames) {
  for (std::int64_t slot = first_ / chunk_, passed = (first_ % chunk_ + frames) / chunk_; passed > 0; --passed, ++slot) {
    release(slot);
  }
  first_ = (first_ + frames) % ringFrames();
  size_ -= frames;
  releaseIfEmpty();
}

template <class Piece>
void TapMixer::Input::eachPiece(std::int64_t from, std::int64_t frames, Piece&& piece) const {
  std::int64_t at = (first_ + from) % ringFrames();
  for (std::int64_t left = frames; left > 0;) {
    const std::int64_t run = std::min(left, chunk_ - at % chunk_);
    const auto& slot = slots_[static_cast<std::size_t>(at / chunk_)];
    piece(slot ? slot.get() + at % chunk_ * channels_ : nullptr, run);
    left -= run;
    at = (at + run) % ringFrames();
  }
}

const float* TapMixer::Input::queuedFrame(std::int64_t k) const {
  const std::int64_t at = (first_ + k) % ringFrames();
  const auto& slot = slots_[static_cast<std::size_t>(at / chunk_)];
  return slot ? slot.get() + at % chunk_ * channels_ : nullptr;
}

std::int64_t TapMixer::Input::newestSound() const {
  for (std::int64_t k = size_; k > 0;) {
    const std::int64_t at = (first_ + k - 1) % ringFrames();
    const std::int64_t run = std::min(k, at % chunk_ + 1);  // its chunk's frames up to the kth
    if (const auto& slot = slots_[static_cast<std::size_t>(at / chunk_)]) {
      for (std::int64_t i = 0; i < run; ++i) {
        if (!silent(slot.get() + (at % chunk_ - i) * channels_, channels_)) return k - 1 - i;
      }
    }
    k -= run;
  }
  return -1;
}

std::int64_t TapMixer::Input::soundFrames(std::int64_t from, std::int64_t frames) const {
  std::int64_t sound = 0;
  eachPiece(from, frames, [&](const float* samples, std::int64_t run) {
    if (samples) sound += pulse::soundFrames(samples, run, channels_);
  });
  return sound;
}

std::int64_t TapMixer::Input::discardOldestChunk() {
  const std::int64_t frames = std::min(size_, chunk_ - first_ % chunk_);
  const std::int64_t sound = soundFrames(0, frames);
  discard(frames);
  return sound;
}

void TapMixer::Input::addTo(float* mix, std::int64_t frames) {
  eachPiece(0, frames, [&](const float* samples, std::int64_t run) {
    if (samples) {
      for (std::int64_t i = 0; i < run * channels_; ++i) mix[i] += samples[i];
    }
    mix += run * channels_;
  });
  discard(frames);
}

bool TapMixer::Input::grow() {
  if (held_ >= static_cast<std::int64_t>(slots_.size())) return false;
  std::unique_ptr<float[]> chunk(new (std::nothrow) float[static_cast<std::size_t>(chunk_ * channels_)]);
  if (!chunk) return false;
  spare_.push_back(std::move(chunk));
  ++held_;
  return true;
}

std::int64_t TapMixer::Input::shrink(std::int64_t keptFrames) {
  const std::int64_t kept = std::max(firstChunks_, (keptFrames + chunk_ - 1) / chunk_ + 1);
  std::int64_t freed = 0;
  while (held_ > kept && !spare_.empty()) {
    spare_.pop_back();
    --held_;
    freed += chunk_;
  }
  return freed;
}

TapMixer::TapMixer(int channels, Limits limits, std::int64_t pieceFrames)
    : channels_(channels),
      limits_(limits),
      pieceFrames_(pieceFrames),
      margin_(limits.margin),
      mix_(static_cast<std::size_t>(pieceFrames * channels), 0.0f) {
  inputs_.reserve(16);
}

std::unique_ptr<TapMixer::Input> TapMixer::makeInput() const {
  // The most a stream can need: from as far behind the clock as the sum waits to as far
  // ahead as a stream may lie, and the widest margin besides for the bursts of the
  // streams that are not late while the sum waits for one that is. A stream that is not
  // held back needs room for the first margin and a chunk more; silence needs none at
  // all, so an application's idle streams cost next to nothing, and a queue grows a chunk
  // at a time only as its stream's sound needs.
  const std::int64_t chunk = std::max<std::int64_t>(1, limits_.chunk);
  const std::int64_t largest =
      std::max<std::int64_t>(1, (limits_.longestWait + limits_.furthestAhead + limits_.widestMargin + chunk - 1) / chunk);
  const std::int64_t first = std::clamp<std::int64_t>((limits_.margin + chunk - 1) / chunk + 1, 1, largest);
  return std::unique_ptr<Input>(new Input(channels_, chunk, first, largest));
}

TapMixer::Input* TapMixer::add(std::unique_ptr<Input> input) {
  if (queuedCapacity_ + input->capacity() > limits_.mostQueued) throw std::bad_alloc();
  if (started_) input->earliest_ = input->joined_ = present_ - limits_.margin;
  queuedCapacity_ += input->capacity();
  inputs_.push_back(std::move(input));
  return inputs_.back().get();
}

void TapMixer::remove(Input* input) {
  Input& in = *input;
  // A monitor of a hand-over that goes before the seam is found: the other carries the
  // stream from where the old one's audio ends.
  if (in.successor_) seamByPosition(in);
  if (in.predecessor_) seamByPosition(*in.predecessor_);
  // A stream that ended and is removed still owing can hand over nothing more: what it
  // played is lost up to where the server said it ended, not only up to the margin the sum
  // would have waited for.
  if (in.leaving_ && in.owed_ && in.endsAt_) in.owed_ = std::max(*in.owed_, *in.endsAt_);
  forgo(in);
  in.ending_ = true;
}

void TapMixer::replace(Input* old, Input* successor) {
  if (old->successor_) seamByPosition(*old);
  if (old->predecessor_) seamByPosition(*old->predecessor_);
  const Input& was = *old;
  if (started_ && was.placed_ && !was.dry_ && !was.paused_ && !was.resuming_ && !was.pendingResume_ && !was.leaving_) {
    // The old monitor's audio ends where it stands: the new one's is waited for from there,
    // and what it hands over from before (PipeWire hands a new monitor a stream's last
    // moments) is the old one's already.
    Input& in = *successor;
    in.continuesFrom_ = was.next_;
    in.joined_ = was.next_;
    in.earliest_ = std::min(in.earliest_.value_or(was.next_), was.next_);
  }
  remove(old);
}

void TapMixer::handOver(Input* old, Input* successor, std::int64_t /*frames*/, std::int64_t present) {
  Input& was = *old;
  if (!started_ || was.paused_ || was.leaving_ || was.ending_) {
    replace(old, successor);
    return;
  }
  present_ = std::max(present_, present);
  if (was.predecessor_) seamByPosition(*was.predecessor_);  // its own seam is not found: by position
  if (was.dry_) {
    // The sum went on without it, and the new monitor says the stream plays: it is waited
    // for as a stream that plays again is. One of which nothing came since it joined owes
    // all it played from then: what the sum has passed of that is counted now, and not
    // again should it come.
    const std::int64_t from = was.unheardFrom_ ? mixed_ : std::max(mixed_, present - limits_.margin);
    if (was.unheardFrom_) countUnheard(was, from);
    beginResume(was);
    was.earliest_ = from;
  }
  // It delivers only what it owes from here; the successor waits for their seam.
  was.leaving_ = true;
  was.successor_ = successor;
  successor->predecessor_ = old;
  successor->takenOverAt_ = present;
}

void TapMixer::findSeam(Input& old) {
  Input& in = *old.successor_;
  const bool running = old.placed_ && !old.dry_ && !old.resuming_ && !old.pendingResume_;
  if (!in.placed_ || !running) return;
  // Old's audio reached the successor's end (the stop, or the stream's): the successor adds nothing.
  if (old.next_ >= cutOf(in)) {
    settleSeam(old, old.next_);
    return;
  }
  // Old's run may still move earlier with the rest of a burst, and the seam with it.
  if (old.open_) return;
  if (const auto shift = commonShift(old, in)) {
    seamByContent(old, *shift);
    return;
  }
  // Silence cannot be aligned, and skipping or repeating some loses nothing: once the
  // successor's own placement has settled, a silent overlap is the seam.
  if (!(in.open_ && present_ - in.runMoved_ < margin_) && silentOverlap(old, in)) seamByPosition(old);
}

std::optional<std::int64_t> TapMixer::commonShift(const Input& old, const Input& in) const {
  // Where they overlap, the newest sound of the one behind is in the other's queue: each
  // one's newest frame of sound is sought in the other, nearest the same position first,
  // and a frame that matches is taken only if all the rest they hold agrees. Neither
  // monitor's placement is off by more than a frame has been seen to wait (the widest
  // margin): no further is sought.
  std::optional<std::int64_t> best;
  for (const bool fromSuccessor : {true, false}) {
    const Input& a = fromSuccessor ? in : old;
    const Input& b = fromSuccessor ? old : in;
    const std::int64_t anchor = a.newestSound();
    if (anchor < 0 || b.size_ == 0) continue;
    const float* key = a.queuedFrame(anchor);
    const std::int64_t same = a.head() + anchor - b.head();  // b's index at the same position
    std::int64_t below = std::clamp<std::int64_t>(same, 0, b.size_ - 1), above = below + 1;
    while (below >= 0 || above < b.size_) {
      const bool down = above >= b.size_ || (below >= 0 && same - below <= above - same);
      const std::int64_t k = down ? below-- : above++;
      const std::int64_t distance = k > same ? k - same : same - k;
      if (distance > limits_.widestMargin || (best && distance >= (*best < 0 ? -*best : *best))) break;
      const float* frame = b.queuedFrame(k);
      if (!frame || !std::equal(key, key + channels_, frame)) continue;
      const std::int64_t shift = fromSuccessor ? k - same : same - k;
      if (agrees(old, in, shift)) {
        best = shift;
        break;
      }
    }
  }
  return best;
}

bool TapMixer::agrees(const Input& old, const Input& in, std::int64_t shift) const {
  // A frame where either is silent says nothing: a hole the server marked in one of them
  // is silence there.
  const std::int64_t from = std::max(old.head(), in.head() + shift), to = std::min(old.next_, in.next_ + shift);
  std::int64_t common = 0;
  for (std::int64_t position = from; position < to; ++position) {
    const float* a = old.queuedFrame(position - old.head());
    const float* b = in.queuedFrame(position - shift - in.head());
    if (!a || !b || silent(a, channels_) || silent(b, channels_)) continue;
    if (!std::equal(a, a + channels_, b)) return false;
    ++common;
  }
  return common >= kCommonSound;
}

bool TapMixer::silentOverlap(const Input& old, const Input& in) const {
  const std::int64_t from = std::max(old.head(), in.head()), to = std::min(old.next_, in.next_);
  return to - from >= kCommonSound && old.soundFrames(from - old.head(), to - from) == 0 &&
         in.soundFrames(from - in.head(), to - from) == 0;
}

void TapMixer::seamByContent(Input& old, std::int64_t shift) {
  Input& in = *old.successor_;
  // Old's placement is the track's timeline up to the seam: the successor takes it over,
  // and its own bounds no longer move it.
  in.next_ += shift;
  in.runStart_ += shift;
  in.runMark_ += shift;
  if (in.runFloor_) *in.runFloor_ += shift;
  in.open_ = false;
  in.earliest_.reset();
  // Its audio covers what old has delivered up to: old owes nothing more.
  settleSeam(old, std::max(old.next_, mixed_));
}

void TapMixer::seamByPosition(Input& old) {
  Input& in = *old.successor_;
  // Where old's audio in the track ends: where its run has reached, or where its next run
  // could begin. What lies between there and the successor's audio is counted once the
  // successor's run is settled, as for a monitor the server ended (replace()).
  const bool running = old.placed_ && !old.dry_ && !old.resuming_ && !old.pendingResume_;
  const std::int64_t from = running ? old.next_ : old.earliest_.value_or(mixed_);
  if (!running) {
    old.resuming_ = false;
    old.pendingResume_ = false;
    old.earliest_.reset();
  }
  if (!in.placed_ || in.open_) {
    in.earliest_ = std::min(in.earliest_.value_or(from), from);
  } else {
    in.earliest_.reset();
  }
  settleSeam(old, from);
}

void TapMixer::settleSeam(Input& old, std::int64_t seam) {
  Input& in = *old.successor_;
  old.successor_ = nullptr;
  in.predecessor_ = nullptr;
  old.endsAt_ = std::min(old.endsAt_.value_or(seam), seam);
  in.continuesFrom_ = seam;
  in.joined_ = seam;
  if (in.size_ > 0 && in.head() < seam) in.discard(std::min(in.size_, seam - in.head()));  // old's already
  if (!in.open_) countHoles(in);
}

void TapMixer::countHole(Input& in, std::int64_t position, std::int64_t frames) {
  // Only where the input's audio is the track's: not before it joined or before the seam
  // with the monitor it took over from, nor past its end or the stop.
  const std::int64_t from = std::max(in.joined_, in.continuesFrom_.value_or(in.joined_));
  droppedFrames_ += std::max<std::int64_t>(0, std::min(position + frames, cutOf(in)) - std::max(position, from));
}

void TapMixer::countHoles(Input& in) {
  for (std::size_t i = 0; i < in.holeCount_; ++i) {
    const Input::Hole& hole = in.holes_[i];
    countHole(in, in.next_ - (in.expected_ - hole.count), hole.frames);
  }
  in.holeCount_ = 0;
}

void TapMixer::endRun(Input& in, std::int64_t present) {
  if (!in.placed_ || in.dry_ || in.resuming_) return;
  // It played nothing in this run after `present` (a server may yet hand a monitor what
  // the player had queued and the output never played), and what it played up to then,
  // less the first margin for the news to travel, may still come.
  in.endsAt_ = std::min(in.endsAt_.value_or(present), present);
  const std::int64_t owed = present - limits_.margin;
  in.owed_ = std::min(in.owed_.value_or(owed), owed);
}

void TapMixer::beginResume(Input& in) {
  in.resuming_ = true;
  in.pendingResume_ = false;
  in.dry_ = false;
  in.endsAt_.reset();
}

void TapMixer::leave(Input* input, std::int64_t present) {
  Input& in = *input;
  if (in.leaving_ || in.ending_) return;
  in.leaving_ = true;
  if (!started_) return;
  present_ = std::max(present_, present);
  // The stream ended: the monitor it took over from is not the track's after that either.
  if (in.predecessor_) in.predecessor_->endsAt_ = std::min(in.predecessor_->endsAt_.value_or(present), present);
  if (in.unheardFrom_) countUnheard(in, present - limits_.margin);
  // A corked stream's run ended at the cork; none of its audio after its end was played.
  if (!in.paused_) endRun(in, present);
  in.endsAt_ = std::min(in.endsAt_.value_or(present), present);
  if (in.nextRunOwes_) in.nextRunOwes_ = std::min(*in.nextRunOwes_, present - limits_.margin);
  in.resuming_ = false;
  in.pendingResume_ = false;
  if (!in.nextRunOwes_) in.earliest_.reset();
}

void TapMixer::setPlaying(Input* input, bool playing, std::int64_t present) {
  Input& in = *input;
  if (playing == !in.paused_ || in.leaving_ || in.ending_) return;
  in.paused_ = !playing;
  if (!started_) return;
  present_ = std::max(present_, present);
  if (!playing) {
    if (in.predecessor_) in.predecessor_->endsAt_ = std::min(in.predecessor_->endsAt_.value_or(present), present);
    // What it played up to the cork may still come, by the same rule as a stream's end.
    endRun(in, present);
    if (in.unheardFrom_) countUnheard(in, present - limits_.margin);
    if (in.nextRunOwes_) in.nextRunOwes_ = std::min(*in.nextRunOwes_, present - limits_.margin);
    in.resuming_ = false;
    in.pendingResume_ = false;
    if (!in.nextRunOwes_) in.earliest_.reset();
    return;
  }
  // What it plays now begins a new run of its own: it takes over from the old monitor
  // where that one's audio ends.
  if (in.predecessor_) seamByPosition(*in.predecessor_);
  if (stop_ && present >= *stop_) return;  // what it plays now is not the track's
  // Its next audio is a joining stream's first: its count went on where it stood, but it
  // is heard now, and the server may hand it over late. What it still owes from before the
  // cork comes first, in its place.
  if (in.owed_ && in.placed_ && !in.dry_) {
    in.pendingResume_ = true;
  } else {
    beginResume(in);
  }
  in.earliest_ = present - limits_.margin;
  if (stop_) in.nextRunOwes_ = *stop_;  // it played again before the stop, told after it
}

void TapMixer::forgo(Input& in) {
  // Up to where its audio has come, or where another monitor's is the track's.
  if (in.owed_) {
    droppedFrames_ += std::max<std::int64_t>(0, *in.owed_ - std::max(in.next_, in.continuesFrom_.value_or(in.next_)));
  }
  in.owed_.reset();
  // Its next run, from where it could begin: where the sum went on without it, when it
  // did, up to what it owes or, playing still, what it has played by now.
  if (in.unheardFrom_) {
    countUnheard(in, in.nextRunOwes_.value_or(std::min(present_ - limits_.margin, stop_.value_or(INT64_MAX))));
  } else if (in.nextRunOwes_) {
    droppedFrames_ += std::max<std::int64_t>(0, *in.nextRunOwes_ - awaitedAt(in));
    in.earliest_.reset();  // counted from where its run could begin: not again
  }
  in.nextRunOwes_.reset();
}

void TapMixer::countUnheard(Input& in, std::int64_t to) {
  // A run that began since holds the rest: its audio is mixed, or counted as any run's is.
  if (!in.dry_) to = std::min(to, in.runStart_);
  droppedFrames_ += std::max<std::int64_t>(0, to - *in.unheardFrom_);
  in.joined_ = std::max(in.joined_, to);  // what comes of it behind the sum was counted here
  in.unheardFrom_.reset();
}

void TapMixer::stopAt(std::int64_t present) {
  if (!started_ || stop_) return;
  present_ = std::max(present_, present);
  stop_ = present;
  for (const auto& input : inputs_) {
    Input& in = *input;
    if (in.paused_ || in.leaving_ || in.ending_) continue;
    // Every stream that plays owes what it played up to the stop (all it owed before lies
    // before the stop), one the sum stopped waiting for too: a server that held it longer
    // than the sum waits may still hand it over, and what does not come must be counted.
    // One that has not delivered since it joined or played again is waited for from
    // there: its next run owes it.
    // One that went unheard since it played again is owed from there, not from its last run.
    const bool unheard = in.unheardFrom_ && in.dry_;
    if (in.placed_ && !unheard && !in.resuming_ && !in.pendingResume_) {
      in.owed_ = *stop_;
    } else {
      in.nextRunOwes_ = *stop_;
    }
  }
}

std::vector<std::unique_ptr<TapMixer::Input>> TapMixer::collect() {
  std::vector<std::unique_ptr<Input>> finished;
  for (auto& input : inputs_) {
    if (input->finished()) {
      queuedCapacity_ -= input->capacity();
      finished.push_back(std::move(input));
    }
  }
  std::erase(inputs_, nullptr);
  return finished;
}

void TapMixer::start(std::int64_t present) {
  started_ = true;
  present_ = present;
  mixed_ = present - limits_.margin;
  for (auto& input : inputs_) {
    if (!input->earliest_) input->earliest_ = input->joined_ = mixed_;
  }
}

void TapMixer::push(Input* input, const float* samples, std::int64_t frames, std::int64_t position,
                    std::int64_t present) {
  Input& in = *input;
  if (!started_ || in.ending_ || frames <= 0) return;
  present_ = std::max(present_, present);
  if (in.pendingResume_) {
    // Its count stood still while it was corked: the frames that reach where the cork was
    // told end the old run, and what follows is the new one.
    const std::int64_t lost = std::max<std::int64_t>(0, position - in.expected_);
    const std::int64_t old = std::clamp<std::int64_t>(*in.endsAt_ - (in.next_ + lost), 0, frames);
    if (old > 0) pushRun(in, samples, old, position, present);
    if (old < frames || in.next_ >= *in.endsAt_) {
      in.owed_.reset();  // all it played before the cork has come
      beginResume(in);
    }
    samples += old * channels_;
    frames -= old;
    position += old;
  }
  if (frames > 0) pushRun(in, samples, frames, position, present);
  // What either monitor of a hand-over delivers may show where their seam is.
  if (in.successor_) {
    findSeam(in);
  } else if (in.predecessor_) {
    findSeam(*in.predecessor_);
  }
}

void TapMixer::pushRun(Input& in, const float* samples, std::int64_t frames, std::int64_t position,
                       std::int64_t present) {
  const bool newRun = !in.placed_ || in.dry_ || in.resuming_;
  if (newRun) countHoles(in);  // the run before it stays where it is
  // Frames the server lost are silence in their place, and gone: counted once their place
  // is known, where it is the track's.
  const std::int64_t lost = !newRun && position > in.expected_ ? position - in.expected_ : 0;
  if (lost > 0) enqueue(in, nullptr, lost);

  // This buffer's last frame was heard by the time it reached the tap, so its first lies
  // no later than that less the buffer. Not bounded by when the stream joined: PipeWire
  // hands a new monitor of a stream the last moments it played (0.7 s of a player with a
  // 400-ms buffer), and that audio lies before the join, where the sum has been.
  const std::int64_t latest = present - frames;
  if (newRun && in.size_ > 0) {
    // It plays again before what it played last is mixed: the new run follows that, with
    // the pause between them silence, and may move earlier only as far as that.
    const std::int64_t start = std::max(latest, in.next_);
    in.runFloor_ = in.next_;
    enqueue(in, nullptr, start - in.next_);
    in.open_ = true;
    in.resuming_ = false;
    in.dry_ = false;
    in.runStart_ = start;
    in.runMoved_ = present;
    in.runMark_ = start;
  } else if (newRun) {
    in.placed_ = true;
    in.dry_ = false;
    in.resuming_ = false;
    in.open_ = true;
    in.runFloor_.reset();
    in.runStart_ = latest;
    in.runMoved_ = present;
    in.runMark_ = latest;
    in.next_ = in.runStart_;
  } else if (in.open_) {
    // The earliest bound over the run's buffers is the truest: a bound is late by however
    // long its buffer waited in the server, and a burst's last buffer waited least.
    const std::int64_t start = std::max(latest - (in.next_ - in.runStart_), in.runFloor_.value_or(INT64_MIN));
    if (start < in.runStart_ && !in.runFloor_) {
      in.next_ -= in.runStart_ - start;
      in.runStart_ = start;
    } else if (start < in.runStart_) {
      // Into the silence before it, as much of it as is still queued.
      const std::int64_t run = std::min(in.size_, in.next_ - in.runStart_);
      const std::int64_t back = std::min(in.runStart_ - start, in.size_ - run);
      // Where silence queued without memory is to take sound, it needs chunks: without
      // them the run stays where it is.
      while (!in.canPullBack(run, back) && queuedCapacity_ + in.chunk_ <= limits_.mostQueued && in.grow()) {
        queuedCapacity_ += in.chunk_;
      }
      if (in.canPullBack(run, back)) {
        in.pullBack(run, back);
        in.runStart_ -= back;
      }
    }
    if (in.runStart_ <= in.runMark_ - in.chunk_) {
      in.runMark_ = in.runStart_;
      in.runMoved_ = present;
    }
  }
  if (lost > 0 && (in.open_ || in.predecessor_) && in.holeCount_ < in.holes_.size()) {
    in.holes_[in.holeCount_++] = {in.expected_, lost};
  } else if (lost > 0) {
    countHole(in, in.next_ - lost, lost);
  }
  if (newRun && in.nextRunOwes_) {
    in.owed_ = *in.nextRunOwes_;
    in.nextRunOwes_.reset();
  }
  in.expected_ = position + frames;
  // Played after the stop, or after the stream ended: not the track's. A run whose
  // beginning may still move earlier keeps it all for now; mixing cuts it there.
  if (const std::int64_t end = cutOf(in); !in.open_ && in.next_ + frames > end) {
    frames = std::max<std::int64_t>(0, end - in.next_);
    if (frames == 0) return;
  }
  enqueue(in, samples, frames);
  if (in.continuesFrom_ && in.size_ > 0 && in.head() < *in.continuesFrom_) {
    in.discard(std::min(in.size_, *in.continuesFrom_ - in.head()));  // the old monitor's already
  }

  if (in.next_ > present + limits_.furthestAhead) {
    // Far ahead of the clock: the stream's audio is placed anew where it reached the tap,
    // and what that puts behind the sum is dropped.
    const std::int64_t back = in.next_ - present;
    in.next_ -= back;
    in.runStart_ -= back;
    in.open_ = false;
    in.earliest_.reset();
    if (in.predecessor_) return;  // not the track's until its seam is found
    countHoles(in);
    dropBefore(in, mixed_, Counting::all);
    return;
  }
  // The sum keeps back as much as a frame has been seen to wait before it reached the tap.
  const std::int64_t waited = present - (in.next_ - frames);
  margin_ = std::max(margin_, std::min(limits_.widestMargin, waited));
}

void TapMixer::enqueue(Input& in, const float* samples, std::int64_t frames) {
  // A piece at a time, each within one chunk. Silence takes no memory; a piece of sound
  // takes a chunk unless its chunk already has one. In a hold the queue grows a chunk at
  // a time, within what all queues may hold; when it cannot, its oldest audio makes room,
  // and what still does not fit (no memory at all) is left out. Both are counted.
  while (frames > 0) {
    std::int64_t piece = 0;
    bool sound = false, fits = false;
    for (;;) {
      // The tail moves when the queue empties, and the piece with it.
      const std::int64_t next = std::min(frames, in.chunk_ - in.tail() % in.chunk_);
      if (next != piece) {
        piece = next;
        sound = samples && !silent(samples, piece * channels_);
      }
      if (in.spanRoom() >= piece && (!in.needsChunk(sound) || in.hasSpare())) {
        fits = true;
        break;
      }
      if (in.spanRoom() >= piece && queuedCapacity_ + in.chunk_ <= limits_.mostQueued && in.grow()) {
        queuedCapacity_ += in.chunk_;
        continue;
      }
      if (in.size_ == 0) break;
      droppedFrames_ += in.discardOldestChunk();
    }
    if (fits) {
      in.append(samples, piece, sound);
    } else {
      in.next_ += piece;
      if (sound) droppedFrames_ += soundFrames(samples, piece, channels_);
    }
    if (samples) samples += piece * channels_;
    frames -= piece;
  }
}

void TapMixer::dropBefore(Input& in, std::int64_t position, Counting counting) {
  if (in.size_ == 0 || in.head() >= position) return;
  const std::int64_t late = std::min(in.size_, position - in.head());
  // Audio that the server says was heard before the stream joined was never the track's.
  const std::int64_t beforeJoining =
      counting == Counting::sinceJoining ? std::clamp<std::int64_t>(in.joined_ - in.head(), 0, late) : 0;
  droppedFrames_ += in.soundFrames(beforeJoining, late - beforeJoining);
  in.discard(late);
}

std::int64_t TapMixer::cutOf(const Input& in) const {
  return std::min(stop_.value_or(INT64_MAX), in.endsAt_.value_or(INT64_MAX));
}

bool TapMixer::waitsFor(const Input& in) const {
  if (in.owed_ || in.nextRunOwes_ || in.successor_) return true;
  return !(stop_ || in.ending_ || in.leaving_ || in.dry_ || in.paused_);
}

std::int64_t TapMixer::awaitedAt(const Input& in) const {
  // A run under way (with what it owes from before a cork still to come, when it plays
  // again) is awaited at its next frame; a stream that has not delivered since it joined
  // or played again, where its audio can begin.
  const bool running = in.placed_ && !in.resuming_ && (!in.pendingResume_ || in.owed_);
  return running ? in.next_ : in.earliest_.value_or(mixed_);
}

std::int64_t TapMixer::dueTo() {
  for (const auto& input : inputs_) {
    Input& in = *input;
    // A seam not found within the waits the sum keeps for a stream (the longest, and as
    // long as the server keeps a held stream for old's audio) is found by position.
    if (in.successor_ && (present_ - in.successor_->takenOverAt_ >= limits_.longestWait ||
                          present_ - awaitedAt(in) >= limits_.serverKeeps)) {
      seamByPosition(in);
    }
    if (in.predecessor_) continue;  // not in the sum yet: the old monitor's wait holds it
    // All it owed has come, or lies before where its audio follows another monitor's.
    if (in.owed_ && std::max(in.next_, in.continuesFrom_.value_or(in.next_)) >= *in.owed_) in.owed_.reset();
    if (in.nextRunOwes_ && awaitedAt(in) >= *in.nextRunOwes_) in.nextRunOwes_.reset();
    const std::optional<std::int64_t> since = in.owed_ ? in.owed_ : in.nextRunOwes_;
    if (since && present_ - *since >= limits_.serverKeeps) forgo(in);  // the server has let go of it by now
  }
  // After a stop the sum waits only for what streams owe: the margin is for buffers whose
  // place is not known yet, and the stop waits for those it knows of.
  std::int64_t due = stop_ ? *stop_ : present_ - margin_;
  const std::int64_t longest = present_ - limits_.longestWait;
  // Queues near the cap: waiting on would make the streams that delivered drop their
  // audio, as their queues could not grow. A late stream costs only itself: the sum stops
  // waiting for it, and what it hands over behind the sum is dropped, counted. What a
  // stream owes from before its end, a cork or the stop is still waited for: no queue
  // grows past that moment.
  const bool pressed = queuedCapacity_ >= limits_.mostQueued / 4 * 3;
  for (const auto& input : inputs_) {
    const Input& in = *input;
    if (in.predecessor_ || !waitsFor(in)) continue;
    if (pressed && !in.owed_ && !in.nextRunOwes_) continue;
    // A stream that has not delivered yet (or plays again and has not) holds the sum
    // where it joined: what it may hand over from before that is not the track's. A run
    // that has just begun, or whose bursts still move its beginning earlier, keeps the sum
    // where the rest of them may still put it.
    std::int64_t known = awaitedAt(in);
    if (in.open_ && present_ - in.runMoved_ < margin_) known = std::min(known, in.earliest_.value_or(in.runStart_));
    if (known < due) due = std::max(known, longest);
  }
  return std::max(due, mixed_);
}

void TapMixer::mixPiece(std::int64_t position, std::int64_t frames) {
  std::fill_n(mix_.data(), frames * channels_, 0.0f);
  for (const auto& input : inputs_) {
    Input& in = *input;
    // What a hold queued has been mixed out: the chunks it took go back.
    queuedCapacity_ -= in.shrink(margin_);
    if (in.predecessor_) continue;  // not the track's until its seam is found
    // What lies past its cut was never played, or played after the stop.
    const std::int64_t cut = cutOf(in);
    if (in.size_ > 0 && in.head() >= cut) in.discard(in.size_);
    dropBefore(in, position, Counting::sinceJoining);
    // Placed by the audio it shares with the monitor before it: once the sum reaches the
    // seam, what it delivers from before there lies behind the sum, and is not counted.
    if (in.continuesFrom_ && in.placed_ && !in.open_ && position + frames >= *in.continuesFrom_) {
      in.continuesFrom_.reset();
    }
    if (in.size_ == 0 || in.head() >= position + frames) continue;
    const std::int64_t offset = in.head() - position;
    // Up to the cut (none: the largest position), which a head before position 0 would
    // overflow in a difference.
    std::int64_t take = std::min(in.size_, frames - offset);
    if (cut < in.head() + take) take = cut - in.head();
    in.addTo(mix_.data() + offset * channels_, take);
    if (in.size_ > 0 && in.head() >= cut) in.discard(in.size_);
    // Its run is in the sum: where it begins is settled. (A stream that plays again is
    // still waited for from where it resumed.)
    if (position + frames <= in.runStart_) continue;  // only what its run follows was mixed
    if (in.open_) countHoles(in);
    if (in.open_ && in.continuesFrom_) {
      droppedFrames_ += std::max<std::int64_t>(0, in.runStart_ - *in.continuesFrom_);  // between the two monitors
      in.continuesFrom_.reset();
    }
    if (in.open_ && in.unheardFrom_) countUnheard(in, in.runStart_);  // up to where its audio begins
    in.open_ = false;
    if (!in.resuming_ && !in.pendingResume_ && !in.nextRunOwes_) in.earliest_.reset();
  }
}

void TapMixer::settle() {
  for (const auto& input : inputs_) {
    Input& in = *input;
    if (in.predecessor_ || in.ending_ || in.dry_ || in.owed_ || in.nextRunOwes_) continue;
    // Its audio ended (or, not delivered yet, could have begun) before what was mixed:
    // the sum waited for it as long as it does. Its next audio begins a new run.
    const bool running = in.placed_ && !in.resuming_ && !in.pendingResume_;
    if (running ? in.next_ < mixed_ : in.earliest_ && *in.earliest_ < mixed_) {
      // A monitor that was taken over from: the successor carries the stream from where
      // its audio ends.
      if (in.successor_) {
        seamByPosition(in);
        continue;
      }
      // Nothing came of it since it joined or played again: all it played from there is
      // owed, and the sum no longer waits for it.
      if (!running) in.unheardFrom_ = in.earliest_;
      if (running && in.unheardFrom_) countUnheard(in, in.runStart_);  // a run behind the sum, dropped
      if (in.pendingResume_) beginResume(in);
      in.dry_ = true;
      in.resuming_ = false;
      in.earliest_.reset();
    }
  }
}

}  // namespace vorn::pulse
