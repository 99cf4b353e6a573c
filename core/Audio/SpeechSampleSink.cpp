/*
 * Turns an input buffer into a mono mix, a level for the meter and 16-bit samples for the WAV
 * file. The mix and the level are worked out before the lock is taken, so close() waits at most
 * for a conversion-free write. An empty file_ marks a closed sink: consume() then stops after the
 * level, and a second close() does nothing.
 */
#include "Audio/SpeechSampleSink.hpp"

#include <bit>
#include <cmath>

#include "Audio/CaptureRingContext.hpp"
#include "Engines/CaptureError.hpp"

namespace vorn {

SpeechSampleSink::SpeechSampleSink(const std::filesystem::path& url, const AudioInputFormat& inputFormat)
    : channels_(inputFormat.channelCount) {
  // The rate test is negated so that NaN is refused too; its upper bound is the largest value a
  // 32-bit header field holds.
  if (!(inputFormat.sampleRate >= 1 && inputFormat.sampleRate <= 4294967295.0) || inputFormat.channelCount <= 0) {
    throw CaptureError::microphoneSilent();
  }
  file_ = std::make_unique<WavWriter>(url, static_cast<std::uint32_t>(std::lround(inputFormat.sampleRate)), 1);
}

void SpeechSampleSink::consume(const AudioInputBuffer& buffer) {
  if (!buffer.channels || buffer.frames <= 0 || buffer.channelCount <= 0) return;
  const auto frames = static_cast<std::size_t>(buffer.frames);
  const int channels = buffer.channelCount;
  mono_.resize(frames);
  const float scale = 1.0f / static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      sum += buffer.interleaved ? buffer.channels[0][f * channels + c] : buffer.channels[c][f];
    }
    mono_[f] = sum * scale;
  }

  float squares = 0;
  for (float v : mono_) squares += v * v;
  const float rms = std::sqrt(squares / static_cast<float>(frames));
  // An RMS of 0.05 gives 0.4; from 0.125 up the meter is full.
  const double level = std::min(1.0, static_cast<double>(rms) * 8.0);
  levelBits_.store(std::bit_cast<std::uint64_t>(level), std::memory_order_relaxed);

  samples_.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) samples_[f] = CaptureRingContext::sample(mono_[f]);
  std::lock_guard lock(lock_);
  if (!file_) return;
  try {
    file_->write(samples_.data(), buffer.frames);
    written_.fetch_add(frames, std::memory_order_relaxed);
  } catch (...) {
    // A failed write loses this buffer; the level meter goes on.
  }
}

double SpeechSampleSink::latestLevel() const {
  return std::bit_cast<double>(levelBits_.load(std::memory_order_relaxed));
}

void SpeechSampleSink::close() {
  std::lock_guard lock(lock_);
  if (!file_) return;
  try {
    file_->close();
  } catch (...) {
  }
  file_.reset();
}

}  // namespace vorn
