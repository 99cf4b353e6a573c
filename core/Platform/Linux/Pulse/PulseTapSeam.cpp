// Where a stream's new monitor takes over from its old one in the tap's sum: the seam
// of a hand-over (TapMixer::handOver()), or of a replacement (TapMixer::replace()).

#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

#include <algorithm>

#include "Platform/Linux/Pulse/PulseTapSound.hpp"

namespace vorn::pulse {

namespace {

// The sound two monitors of a stream must share, sample for sample, before one is placed
// by the other: a few hundred frames of real audio agree at one shift only, but for
// content that repeats exactly (a pure tone), where the shift nearest the monitor's own
// placement is taken, once no nearer shift can still turn out to agree.
constexpr std::int64_t kCommonSound = 256;

}  // namespace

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
  if (was.dry_ && !was.placed_) {
    // Nothing ever came of the old monitor and the sum has stopped waiting for it: there is
    // no audio of it to find a seam in, nor any worth waiting for again. What it played up
    // to where the sum stands never came; the successor carries the stream from there.
    if (was.unheardFrom_) countUnheard(was, mixed_);
    was.leaving_ = true;
    was.successor_ = successor;
    successor->predecessor_ = old;
    successor->takenOverAt_ = present;
    seamByPosition(was);
    return;
  }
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
  //
  // Sound that repeats exactly agrees at every whole period of shift, and a shift further
  // off may share more of what has come than the right one: a pure tone's seam would skip
  // or repeat whole periods. So a nearer shift that nothing contradicts yet (they share
  // too little sound there, or no frame at all) keeps the seam waiting for more audio.
  std::optional<std::int64_t> best;
  // How near the own placement the nearest such shift lies: at first the nearest at which
  // they share no frame (they share frames only at shifts strictly between these two).
  const std::int64_t lowest = old.head() - in.next_, highest = old.next_ - in.head();
  std::int64_t undecided = lowest < 0 && highest > 0 ? std::min(-lowest, highest) : 0;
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
      if (distance > limits_.widestMargin || distance >= undecided ||
          (best && distance >= (*best < 0 ? -*best : *best))) {
        break;
      }
      const float* frame = b.queuedFrame(k);
      if (!frame || !std::equal(key, key + channels_, frame)) continue;
      const std::int64_t shift = fromSuccessor ? k - same : same - k;
      const std::int64_t common = soundInCommon(old, in, shift);
      if (common < 0) continue;
      if (common >= kCommonSound) {
        best = shift;
      } else {
        undecided = distance;
      }
      break;
    }
  }
  if (best && (*best < 0 ? -*best : *best) < undecided) return best;
  return std::nullopt;
}

std::int64_t TapMixer::soundInCommon(const Input& old, const Input& in, std::int64_t shift) const {
  // A frame where either is silent says nothing: a hole the server marked in one of them
  // is silence there.
  const std::int64_t from = std::max(old.head(), in.head() + shift), to = std::min(old.next_, in.next_ + shift);
  std::int64_t common = 0;
  for (std::int64_t position = from; position < to; ++position) {
    const float* a = old.queuedFrame(position - old.head());
    const float* b = in.queuedFrame(position - shift - in.head());
    if (!a || !b || silent(a, channels_) || silent(b, channels_)) continue;
    if (!std::equal(a, a + channels_, b)) return -1;
    ++common;
  }
  return common;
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

}  // namespace vorn::pulse
