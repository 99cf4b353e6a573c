#include "Audio/CaptureRingContext.hpp"

#include <cmath>
#include <new>

namespace vorn {

CaptureRingContext::CaptureRingContext()
    : ring_(vorn_ring_create(kRingBytes)), scratch_(new (std::nothrow) std::int16_t[kScratchCapacity]) {
  if (!ring_ || !scratch_) {
    vorn_ring_destroy(ring_);
    throw std::bad_alloc();
  }
}

CaptureRingContext::~CaptureRingContext() { vorn_ring_destroy(ring_); }

std::int16_t CaptureRingContext::sample(float v) {
  if (!(v < 1.0f)) return 32767;  // also NaN
  return static_cast<std::int16_t>(std::lround(std::fmax(v, -1.0f) * 32767.0f));
}

template <class At>
void CaptureRingContext::write(std::int64_t frames, int mixed, At at) {
  const float scale = 1.0f / static_cast<float>(mixed);
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t piece = std::min(kScratchCapacity, frames - done);
    for (std::int64_t f = 0; f < piece; ++f) {
      float sum = 0.0f;
      for (int c = 0; c < mixed; ++c) sum += at(done + f, c);
      scratch_[f] = sample(sum * scale);
    }
    // A piece that does not fit is dropped whole; the ring counts it.
    vorn_ring_write(ring_, scratch_.get(), static_cast<std::size_t>(piece) * sizeof(std::int16_t));
    done += piece;
  }
}

void CaptureRingContext::writeMixedToMono(const float* const* channels, int channelCount, std::int64_t frames) {
  if (frames <= 0 || channelCount <= 0 || !channels) return;
  write(frames, channelCount, [channels](std::int64_t f, int c) { return channels[c][f]; });
}

void CaptureRingContext::writeInterleavedToMono(const float* base, int channelCount, std::int64_t frames,
                                                int mixing) {
  if (frames <= 0 || channelCount <= 0 || !base) return;
  const int mixed = mixing < 0 ? channelCount : std::min(channelCount, mixing);
  if (mixed <= 0) return;
  write(frames, mixed, [base, channelCount](std::int64_t f, int c) { return base[f * channelCount + c]; });
}

}  // namespace vorn
