// A stream's queue in the tap's sum (TapMixer::Input): the chunks that hold its audio
// until it is mixed.

#include "Platform/Linux/Pulse/PulseTapMixer.hpp"

#include <algorithm>
#include <new>

#include "Platform/Linux/Pulse/PulseTapSound.hpp"

namespace vorn::pulse {

// Keeps queued audio in a ring of chunk-sized slots, where a slot either owns a buffer, is flagged
// silent with no memory behind it, or is empty. Buffers circulate between the slots and a spare
// pool: appending sound takes one, and releasing a passed chunk gives it back. The pool's capacity
// is reserved up front so that returning a buffer need not allocate. Before appending sound or
// pulling frames back, the caller has to ask needsChunk() or canPullBack(), since both operations
// take spares without checking. Readers see memoryless stretches as null pieces and treat them as
// silence.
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

// The frames must fit in what is left of the tail's chunk, since they are written in one
// contiguous run. With no buffer in the slot and `sound` false, the samples are not stored: the
// slot is only flagged silent.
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

// `slot` may be an unwrapped chunk number past the ring's end; it is wrapped here.
void TapMixer::Input::release(std::int64_t slot) {
  const auto index = static_cast<std::size_t>(slot % static_cast<std::int64_t>(slots_.size()));
  if (slots_[index]) spare_.push_back(std::move(slots_[index]));
  silent_[index] = 0;
}

void TapMixer::Input::releaseIfEmpty() {
  if (size_ > 0) return;
  release(first_ / chunk_);
  // Going back to the chunk's start lets the next append use all of it: with chunks of 480 frames,
  // 1000 becomes 960.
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

// Counts the silent chunks in both the source and the destination range, as pullBack() gives each
// of them a buffer.
bool TapMixer::Input::canPullBack(std::int64_t frames, std::int64_t back) const {
  const std::int64_t from = first_ + size_ - frames;
  return silentChunks(from - back, from + frames) <= static_cast<std::int64_t>(spare_.size());
}

// Moves the newest `frames` frames `back` frames earlier, over what was queued there. With chunks
// of 480, first_ 0, size_ 1200, `frames` 240 and `back` 480, frames 960 to 1199 land at 480 to
// 719, chunk 2 is released and size_ becomes 720.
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
  // Ascending order matters: the ranges may overlap, and each source frame must be read before a
  // later copy overwrites it.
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
  // Releases a chunk only once its end is reached: from 400, discarding 600 frames with chunks of
  // 480 passes two ends, and the chunk holding frame 1000 stays.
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
    // Pieces stop at chunk ends because buffers aren't contiguous with each other: 600 frames from
    // 400 come as 80, 480 and 40.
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

// Searches backwards and returns an offset from the oldest queued frame, or -1 when all is silent.
// Chunks without memory are skipped whole.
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
  // Counted before the discard, which may hand the buffer back.
  const std::int64_t sound = soundFrames(0, frames);
  discard(frames);
  return sound;
}

void TapMixer::Input::addTo(float* mix, std::int64_t frames) {
  addCopyTo(mix, 0, frames);
  discard(frames);
}

void TapMixer::Input::addCopyTo(float* mix, std::int64_t from, std::int64_t frames) const {
  eachPiece(from, frames, [&](const float* samples, std::int64_t run) {
    if (samples) {
      for (std::int64_t i = 0; i < run * channels_; ++i) mix[i] += samples[i];
    }
    mix += run * channels_;
  });
}

// Adds one spare, up to one buffer per slot; a failed allocation returns false instead of
// throwing.
bool TapMixer::Input::grow() {
  if (held_ >= static_cast<std::int64_t>(slots_.size())) return false;
  std::unique_ptr<float[]> chunk(new (std::nothrow) float[static_cast<std::size_t>(chunk_ * channels_)]);
  if (!chunk) return false;
  spare_.push_back(std::move(chunk));
  ++held_;
  return true;
}

std::int64_t TapMixer::Input::shrink(std::int64_t keptFrames) {
  // The extra chunk covers audio that starts mid-chunk: 960 frames can touch three chunks of 480.
  const std::int64_t kept = std::max(firstChunks_, (keptFrames + chunk_ - 1) / chunk_ + 1);
  std::int64_t freed = 0;
  // Only spares are freed, so queued audio is untouched and more than `kept` may remain.
  while (held_ > kept && !spare_.empty()) {
    spare_.pop_back();
    --held_;
    freed += chunk_;
  }
  return freed;
}

}  // namespace vorn::pulse
