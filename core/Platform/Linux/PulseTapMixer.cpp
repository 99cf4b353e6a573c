#include "Platform/Linux/PulseTapMixer.hpp"

#include <algorithm>

namespace vorn::pulse {

TapMixer::Input::Input(int channels, std::int64_t capacityFrames)
    : channels_(channels),
      capacity_(capacityFrames),
      buffer_(static_cast<std::size_t>(capacityFrames * channels), 0.0f) {}

void TapMixer::Input::push(const float* samples, std::int64_t frames) {
  if (frames <= 0) return;
  if (frames > capacity_) {  // only the newest fit
    samples += (frames - capacity_) * channels_;
    frames = capacity_;
  }
  if (size_ + frames > capacity_) drop(size_ + frames - capacity_);
  std::int64_t tail = (head_ + size_) % capacity_;
  std::int64_t left = frames;
  while (left > 0) {
    const std::int64_t run = std::min(left, capacity_ - tail);
    std::copy_n(samples, run * channels_, buffer_.data() + tail * channels_);
    samples += run * channels_;
    left -= run;
    tail = (tail + run) % capacity_;
  }
  size_ += frames;
}

void TapMixer::Input::drop(std::int64_t frames) {
  frames = std::min(frames, size_);
  head_ = (head_ + frames) % capacity_;
  size_ -= frames;
}

void TapMixer::Input::addTo(float* mix, std::int64_t frames) {
  std::int64_t left = frames;
  while (left > 0) {
    const std::int64_t run = std::min(left, capacity_ - head_);
    const float* from = buffer_.data() + head_ * channels_;
    for (std::int64_t i = 0; i < run * channels_; ++i) mix[i] += from[i];
    mix += run * channels_;
    left -= run;
    head_ = (head_ + run) % capacity_;
  }
  size_ -= frames;
}

TapMixer::TapMixer(int channels, std::int64_t jitterFrames, std::int64_t pieceFrames)
    : channels_(channels),
      jitterFrames_(jitterFrames),
      pieceFrames_(pieceFrames),
      mix_(static_cast<std::size_t>(pieceFrames * channels), 0.0f) {
  inputs_.reserve(16);
}

void TapMixer::add(Input* input) {
  if (std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end()) inputs_.push_back(input);
}

void TapMixer::remove(Input* input) { std::erase(inputs_, input); }

void TapMixer::mixPiece(std::int64_t piece) {
  std::fill_n(mix_.data(), piece * channels_, 0.0f);
  for (Input* input : inputs_) {
    if (!input->primed_ && input->size_ >= jitterFrames_) input->primed_ = true;
    if (!input->primed_) continue;
    const std::int64_t take = std::min(piece, input->size_);
    input->addTo(mix_.data(), take);
    // Ran dry: the rest of its share is silence until it has a margin again.
    if (take < piece) input->primed_ = false;
    if (input->size_ > 4 * jitterFrames_) input->drop(input->size_ - jitterFrames_);
  }
}

}  // namespace vorn::pulse
