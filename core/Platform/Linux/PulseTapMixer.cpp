#include "Platform/Linux/PulseTapMixer.hpp"

#include <algorithm>

namespace vorn::pulse {

void TapMixer::Input::append(const float* samples, std::int64_t frames) {
  std::int64_t tail = (first_ + size_) % capacity_;
  std::int64_t left = frames;
  while (left > 0) {
    const std::int64_t run = std::min(left, capacity_ - tail);
    float* to = buffer_.data() + tail * channels_;
    if (samples) {
      std::copy_n(samples, run * channels_, to);
      samples += run * channels_;
    } else {
      std::fill_n(to, run * channels_, 0.0f);
    }
    left -= run;
    tail = (tail + run) % capacity_;
  }
  size_ += frames;
  next_ += frames;
}

void TapMixer::Input::discard(std::int64_t frames) {
  first_ = (first_ + frames) % capacity_;
  size_ -= frames;
}

void TapMixer::Input::addTo(float* mix, std::int64_t frames) {
  std::int64_t left = frames;
  while (left > 0) {
    const std::int64_t run = std::min(left, capacity_ - first_);
    const float* from = buffer_.data() + first_ * channels_;
    for (std::int64_t i = 0; i < run * channels_; ++i) mix[i] += from[i];
    mix += run * channels_;
    left -= run;
    first_ = (first_ + run) % capacity_;
  }
  size_ -= frames;
}

bool TapMixer::Input::grow(std::int64_t frames) {
  if (frames <= capacity_) return true;
  std::vector<float> larger;
  try {
    larger.resize(static_cast<std::size_t>(frames * channels_));
  } catch (const std::bad_alloc&) {
    return false;
  }
  // In order from index 0: the oldest queued frame first.
  const std::int64_t firstRun = std::min(size_, capacity_ - first_);
  std::copy_n(buffer_.data() + first_ * channels_, firstRun * channels_, larger.data());
  std::copy_n(buffer_.data(), (size_ - firstRun) * channels_, larger.data() + firstRun * channels_);
  buffer_ = std::move(larger);
  first_ = 0;
  capacity_ = frames;
  return true;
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
  // held back needs little more than the margin, so its queue begins at half the widest.
  const std::int64_t largest =
      std::max<std::int64_t>(1, limits_.longestWait + limits_.furthestAhead + limits_.widestMargin);
  const std::int64_t first = std::clamp<std::int64_t>(limits_.widestMargin / 2, 1, largest);
  return std::unique_ptr<Input>(new Input(channels_, first, largest));
}

TapMixer::Input* TapMixer::add(std::unique_ptr<Input> input) {
  if (started_) input->earliest_ = input->joined_ = present_ - limits_.margin;
  queuedCapacity_ += input->capacity_;
  inputs_.push_back(std::move(input));
  return inputs_.back().get();
}

void TapMixer::remove(Input* input) {
  forgo(*input);
  input->ending_ = true;
}

void TapMixer::leave(Input* input, std::int64_t present) {
  Input& in = *input;
  if (in.leaving_ || in.ending_) return;
  if (started_) present_ = std::max(present_, present);
  in.leaving_ = true;
  if (!started_) return;
  // It played nothing after it ended (a server may yet hand a monitor what the player had
  // queued and the output never played), and what it played up to then, less the first
  // margin for the news to travel, may still come. Its monitor ends with it where the
  // server lets go of what it held.
  in.endsAt_ = present_;
  if (in.placed_ && !in.dry_ && !in.paused_ && !in.owed_) in.owed_ = present_ - limits_.margin;
  in.resuming_ = false;
  in.earliest_.reset();
}

void TapMixer::setPlaying(Input* input, bool playing, std::int64_t present) {
  Input& in = *input;
  if (playing == !in.paused_ || in.leaving_ || in.ending_) return;
  in.paused_ = !playing;
  if (!started_) return;
  present_ = std::max(present_, present);
  if (!playing) {
    // What it played up to where the sum was due when it was corked may still come.
    if (in.placed_ && !in.dry_ && !in.resuming_ && !stop_) in.owed_ = present_ - margin_;
    in.resuming_ = false;
    return;
  }
  if (stop_) return;
  // Its next audio is a joining stream's first: its count went on where it stood, but it
  // is heard now, and the server may hand it over late.
  in.resuming_ = true;
  in.dry_ = false;
  in.earliest_ = present_ - limits_.margin;
}

void TapMixer::forgo(Input& in) {
  if (!in.owed_) return;
  droppedFrames_ += std::max<std::int64_t>(0, *in.owed_ - in.next_);
  in.owed_.reset();
}

void TapMixer::stopAt(std::int64_t present) {
  if (!started_ || stop_) return;
  present_ = std::max(present_, present);
  stop_ = present_;
  for (const auto& input : inputs_) {
    Input& in = *input;
    // Every stream that plays owes what it played up to the stop; one that has not
    // delivered yet, or plays again and has not, is not waited for.
    if (in.placed_ && !in.dry_ && !in.paused_ && !in.leaving_ && !in.ending_ && !in.resuming_) {
      in.owed_ = *stop_;  // all it owed before lies before the stop
    }
    in.resuming_ = false;
    in.earliest_.reset();
  }
}

std::vector<std::unique_ptr<TapMixer::Input>> TapMixer::collect() {
  std::vector<std::unique_ptr<Input>> finished;
  for (auto& input : inputs_) {
    if (input->finished()) {
      queuedCapacity_ -= input->capacity_;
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
  const bool newRun = !in.placed_ || in.dry_ || in.resuming_;
  // Frames the server lost are silence in their place.
  if (!newRun && position > in.expected_) enqueue(in, nullptr, position - in.expected_);

  // This buffer's last frame was heard by the time it reached the tap, so its first lies
  // no later than that less the buffer. Not bounded by when the stream joined: PipeWire
  // hands a new monitor of a stream the last moments it played (0.7 s of a player with a
  // 400-ms buffer), and that audio lies before the join, where the sum has been.
  const std::int64_t latest = present - frames;
  if (newRun && in.size_ > 0) {
    // It plays again before what it played last is mixed: the new run follows that, with
    // the pause between them silence, and is placed once.
    const std::int64_t start = std::max(latest, in.next_);
    enqueue(in, nullptr, start - in.next_);
    in.open_ = false;
    in.resuming_ = false;
    in.runStart_ = start;
    in.runSeen_ = present;
  } else if (newRun) {
    in.placed_ = true;
    in.dry_ = false;
    in.resuming_ = false;
    in.open_ = true;
    in.runStart_ = latest;
    in.runSeen_ = present;
    in.next_ = in.runStart_;
  } else if (in.open_) {
    // The earliest bound over the run's buffers is the truest: a bound is late by however
    // long its buffer waited in the server, and a burst's last buffer waited least.
    const std::int64_t start = latest - (in.next_ - in.runStart_);
    if (start < in.runStart_) {
      in.next_ -= in.runStart_ - start;
      in.runStart_ = start;
    }
  }
  in.expected_ = position + frames;
  const std::int64_t end = std::min(stop_.value_or(INT64_MAX), in.endsAt_.value_or(INT64_MAX));
  if (in.next_ + frames > end) {
    // Played after the stop, or after the stream ended: not the track's.
    frames = std::max<std::int64_t>(0, end - in.next_);
    if (frames == 0) return;
  }
  enqueue(in, samples, frames);

  if (in.next_ > present + limits_.furthestAhead) {
    // Far ahead of the clock: the stream's audio is placed anew where it reached the tap,
    // and what that puts behind the sum is dropped.
    const std::int64_t back = in.next_ - present;
    in.next_ -= back;
    in.runStart_ -= back;
    in.open_ = false;
    in.earliest_.reset();
    dropBefore(in, mixed_, Counting::all);
    return;
  }
  // The sum keeps back as much as a frame has been seen to wait before it reached the tap.
  const std::int64_t waited = present - (in.next_ - frames);
  margin_ = std::max(margin_, std::min(limits_.widestMargin, waited));
}

void TapMixer::enqueue(Input& in, const float* samples, std::int64_t frames) {
  if (in.size_ + frames > in.capacity_ && in.capacity_ < in.largest_) {
    // A hold: the queue grows, at least twofold, within what all queues may hold.
    const std::int64_t allowed = limits_.mostQueued - (queuedCapacity_ - in.capacity_);
    const std::int64_t wanted =
        std::min({in.largest_, std::max(in.size_ + frames, 2 * in.capacity_), std::max(allowed, in.capacity_)});
    const std::int64_t before = in.capacity_;
    if (wanted > before && in.grow(wanted)) queuedCapacity_ += in.capacity_ - before;
  }
  const std::int64_t skipped = std::max<std::int64_t>(0, frames - in.capacity_);  // only the newest fit
  const std::int64_t over = std::max<std::int64_t>(0, in.size_ + frames - skipped - in.capacity_);
  if (over > 0) {
    in.discard(over);
    droppedFrames_ += over;
  }
  if (skipped > 0) {
    in.next_ += skipped;
    if (samples) {
      samples += skipped * channels_;
      droppedFrames_ += skipped;
    }
  }
  in.append(samples, frames - skipped);
}

void TapMixer::dropBefore(Input& in, std::int64_t position, Counting counting) {
  if (in.size_ == 0 || in.head() >= position) return;
  const std::int64_t late = std::min(in.size_, position - in.head());
  // Audio that the server says was heard before the stream joined was never the track's.
  const std::int64_t beforeJoining =
      counting == Counting::sinceJoining ? std::clamp<std::int64_t>(in.joined_ - in.head(), 0, late) : 0;
  in.discard(late);
  droppedFrames_ += late - beforeJoining;
}

bool TapMixer::waitsFor(const Input& in) const {
  if (in.owed_) return true;
  return !(stop_ || in.ending_ || in.leaving_ || in.dry_ || in.paused_);
}

std::int64_t TapMixer::dueTo() {
  for (const auto& input : inputs_) {
    Input& in = *input;
    if (!in.owed_) continue;
    if (in.next_ >= *in.owed_) {
      in.owed_.reset();  // all it owed has come
    } else if (present_ - *in.owed_ >= limits_.serverKeeps) {
      forgo(in);  // the server has let go of it by now
    }
  }
  // After a stop the sum waits only for what streams owe: the margin is for buffers whose
  // place is not known yet, and the stop waits for those it knows of.
  std::int64_t due = stop_ ? *stop_ : present_ - margin_;
  const std::int64_t longest = present_ - limits_.longestWait;
  for (const auto& input : inputs_) {
    const Input& in = *input;
    if (!waitsFor(in)) continue;
    // A stream that has not delivered yet (or plays again and has not) holds the sum
    // where it joined: what it may hand over from before that is not the track's. A run
    // that has just begun keeps the sum where the rest of its first burst may still put it.
    std::int64_t known = in.placed_ && !in.resuming_ ? in.next_ : in.earliest_.value_or(mixed_);
    if (in.open_ && present_ - in.runSeen_ < limits_.margin) known = std::min(known, in.earliest_.value_or(in.runStart_));
    if (known < due) due = std::max(known, longest);
  }
  return std::max(due, mixed_);
}

void TapMixer::mixPiece(std::int64_t position, std::int64_t frames) {
  std::fill_n(mix_.data(), frames * channels_, 0.0f);
  for (const auto& input : inputs_) {
    Input& in = *input;
    dropBefore(in, position, Counting::sinceJoining);
    if (in.size_ == 0 || in.head() >= position + frames) continue;
    const std::int64_t offset = in.head() - position;
    in.addTo(mix_.data() + offset * channels_, std::min(in.size_, frames - offset));
    // Its run is in the sum: where it begins is settled. (A stream that plays again is
    // still waited for from where it resumed.)
    in.open_ = false;
    if (!in.resuming_) in.earliest_.reset();
  }
}

void TapMixer::settle() {
  for (const auto& input : inputs_) {
    Input& in = *input;
    if (in.ending_ || in.dry_ || in.owed_) continue;
    // Its audio ended (or, not delivered yet, could have begun) before what was mixed:
    // the sum waited for it as long as it does. Its next audio begins a new run.
    if (in.placed_ && !in.resuming_ ? in.next_ < mixed_ : in.earliest_ && *in.earliest_ < mixed_) {
      in.dry_ = true;
      in.resuming_ = false;
      in.earliest_.reset();
    }
  }
}

}  // namespace vorn::pulse
