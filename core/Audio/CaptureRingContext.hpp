#pragma once
// One track's capture ring and the scratch buffer that converts audio callbacks' float
// buffers to mono 16-bit samples on their way in. The write operations run on the
// real-time audio thread: they allocate nothing, take no lock and log nothing. The ring's
// consumer (the capture engine's drain) reads `ring()` from one other thread.

#include <cstdint>
#include <memory>

#include "vorn_ring.h"

namespace vorn {

class CaptureRingContext {
 public:
  // 2 MiB: 1,048,576 samples, about 21.8 s at 48 kHz, far more than one drain period.
  static constexpr std::size_t kRingBytes = 2097152;
  // The most frames converted and written in one piece.
  static constexpr std::int64_t kScratchCapacity = 16384;

  // Allocates the ring and the scratch buffer; throws std::bad_alloc when either cannot be
  // had (a recorder does not exist without its ring).
  CaptureRingContext();
  ~CaptureRingContext();
  CaptureRingContext(const CaptureRingContext&) = delete;
  CaptureRingContext& operator=(const CaptureRingContext&) = delete;

  vorn_ring* ring() const { return ring_; }

  // Mixes the first `channelCount` of the non-interleaved `channels` to mono and writes
  // `frames` samples, in pieces of at most kScratchCapacity; a piece that does not fit is
  // dropped whole (the ring counts an overrun).
  void writeMixedToMono(const float* const* channels, int channelCount, std::int64_t frames);
  // The same for interleaved samples with `channelCount` per frame, mixing the first
  // `mixing` of them (all when negative).
  void writeInterleavedToMono(const float* base, int channelCount, std::int64_t frames, int mixing = -1);

  // A float sample as a 16-bit one: 32767 from 1.0 up and for NaN, else
  // round(max(v, -1) × 32767) with halves away from zero; -32768 is never made.
  static std::int16_t sample(float v);

 private:
  template <class At>
  void write(std::int64_t frames, int mixed, At at);

  vorn_ring* ring_ = nullptr;
  std::unique_ptr<std::int16_t[]> scratch_;
};

}  // namespace vorn
