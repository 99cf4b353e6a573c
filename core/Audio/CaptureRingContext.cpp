/*
 * Carries samples from the audio callback to the drain through a ring that can be swapped once for
 * another. Both write calls mix to mono in the scratch buffer and pass each piece to put(), which
 * settles owed silence first. grow() publishes the new ring in next_, the next write moves the
 * producer over and raises movedOn_, and read() then empties the old ring, destroys it and
 * follows.
 */
#include "Audio/CaptureRingContext.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace vorn {

CaptureRingContext::CaptureRingContext(std::size_t ringBytes)
    : reading_(vorn_ring_create(ringBytes)),
      capacity_(ringBytes),
      scratch_(new (std::nothrow) std::int16_t[kScratchCapacity]),
      silence_(new (std::nothrow) std::int16_t[kScratchCapacity]()) {
  // A constructor that throws runs no destructor, so the ring is released here; the buffers free
  // themselves.
  if (!reading_ || !scratch_ || !silence_) {
    vorn_ring_destroy(reading_);
    throw std::bad_alloc();
  }
  writing_ = reading_;
}

CaptureRingContext::~CaptureRingContext() {
  vorn_ring* next = next_.load(std::memory_order_relaxed);
  // Once read() has moved on, both pointers name the same ring, which must be destroyed only once.
  if (next != reading_) vorn_ring_destroy(next);
  vorn_ring_destroy(reading_);
}

std::int16_t CaptureRingContext::sample(float v) {
  if (!(v < 1.0f)) return 32767;  // also NaN
  return static_cast<std::int16_t>(std::lround(std::fmax(v, -1.0f) * 32767.0f));
}

bool CaptureRingContext::grow(std::size_t ringBytes) {
  // next_ is never cleared, so a second growth is refused even after both sides have moved.
  if (next_.load(std::memory_order_relaxed)) return false;
  vorn_ring* ring = vorn_ring_create(ringBytes);
  if (!ring) return false;
  capacity_ = ringBytes;
  next_.store(ring, std::memory_order_release);
  return true;
}

std::size_t CaptureRingContext::read(void* destination, std::size_t most) {
  auto* bytes = static_cast<unsigned char*>(destination);
  std::size_t n = vorn_ring_read(reading_, bytes, most);
  vorn_ring* next = next_.load(std::memory_order_relaxed);  // this side's own store
  if (n == most || !next || next == reading_ || !movedOn_.load(std::memory_order_acquire)) return n;
  // The producer has left this ring: once it reads short it stays empty, and the rest
  // comes from the new one.
  n += vorn_ring_read(reading_, bytes + n, most - n);
  // A full read does not prove the old ring empty, so it is kept for the next call.
  if (n == most) return n;
  // The count goes with the ring, so it is saved before the destroy.
  earlierOverruns_ += vorn_ring_overruns(reading_);
  vorn_ring_destroy(reading_);
  reading_ = next;
  return n + vorn_ring_read(reading_, bytes + n, most - n);
}

std::uint64_t CaptureRingContext::overruns() const {
  vorn_ring* next = next_.load(std::memory_order_relaxed);
  return earlierOverruns_ + vorn_ring_overruns(reading_) + (next && next != reading_ ? vorn_ring_overruns(next) : 0);
}

std::int64_t CaptureRingContext::takeLostSamples() {
  const std::int64_t lost = lost_.load(std::memory_order_relaxed);
  const std::int64_t taken = lost - lostTaken_;
  lostTaken_ = lost;
  return taken;
}

void CaptureRingContext::put(std::int64_t frames) {
  std::int64_t owed = owed_.load(std::memory_order_relaxed);
  while (owed > 0) {
    const std::int64_t zeros = std::min(owed, kScratchCapacity);
    // A refused write leaves the remainder owed: of 20000, 16384 may go in and 3616 stay.
    if (vorn_ring_write(writing_, silence_.get(), static_cast<std::size_t>(zeros) * sizeof(std::int16_t)) == 0) break;
    owed -= zeros;
  }
  if (owed == 0 &&
      vorn_ring_write(writing_, scratch_.get(), static_cast<std::size_t>(frames) * sizeof(std::int16_t)) != 0) {
    owed_.store(0, std::memory_order_relaxed);
    return;
  }
  owed_.store(owed + frames, std::memory_order_relaxed);
  // Only the new frames count as lost; silence still owed was counted when its audio was refused.
  lost_.store(lost_.load(std::memory_order_relaxed) + frames, std::memory_order_relaxed);
}

template <class At>
void CaptureRingContext::write(std::int64_t frames, int mixed, At at) {
  if (vorn_ring* next = next_.load(std::memory_order_acquire); next && next != writing_) {
    writing_ = next;
    // Raised after the producer's last write to the old ring; the release lets the consumer's
    // acquire see all of it.
    movedOn_.store(true, std::memory_order_release);
  }
  // Averaging keeps the mix in range: 0.5 and 0.25 give 0.375.
  const float scale = 1.0f / static_cast<float>(mixed);
  for (std::int64_t done = 0; done < frames;) {
    const std::int64_t piece = std::min(kScratchCapacity, frames - done);
    for (std::int64_t f = 0; f < piece; ++f) {
      float sum = 0.0f;
      for (int c = 0; c < mixed; ++c) sum += at(done + f, c);
      scratch_[f] = sample(sum * scale);
    }
    put(piece);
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
  // The stride stays channelCount even when fewer are mixed: with 2 of 4, frame 3 reads samples 12
  // and 13.
  write(frames, mixed, [base, channelCount](std::int64_t f, int c) { return base[f * channelCount + c]; });
}

}  // namespace vorn
