#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

#include <algorithm>
#include <new>

#include "Platform/Linux/Pulse/PulseTapSound.hpp"

namespace vorn::pulse {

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
    // A monitor of which nothing ever came, and which the sum stopped waiting for, owes
    // nothing the stop could wait for (a silent stream a starved connection never served):
    // what it played is counted as never come.
    if (!in.placed_ && in.dry_) {
      if (in.unheardFrom_) countUnheard(in, *stop_);
      continue;
    }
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

void TapMixer::peek(std::int64_t position, std::int64_t frames, float* mix) const {
  for (const auto& input : inputs_) {
    const Input& in = *input;
    if (in.predecessor_ || in.size_ == 0) continue;  // not the track's until its seam is found
    const std::int64_t from = std::max(position, in.head());
    const std::int64_t to = std::min({position + frames, in.next_, cutOf(in)});
    if (from < to) in.addCopyTo(mix + (from - position) * channels_, from - in.head(), to - from);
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
