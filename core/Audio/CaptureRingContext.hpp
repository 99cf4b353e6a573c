#pragma once
// One track's capture ring and the scratch buffer that converts audio callbacks' float
// buffers to mono 16-bit samples on their way in. The write operations run on the
// real-time audio thread (the producer): they allocate nothing, take no lock and log
// nothing. The consumer (the capture engine's drain) reads from one other thread.
//
// Audio that does not fit keeps its place: the samples of a refused piece are owed as
// silence, written before the next piece once there is room for them, so what follows
// lies exactly where it was played. New audio waits until the silence is in. Whatever is
// still owed when the producer stops for good is the consumer's to write
// (takeOwedSilence()).

#include <atomic>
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

  // Allocates a ring of `ringBytes` (a power of two, at least one piece) and the scratch
  // buffers; throws std::bad_alloc when any cannot be had (a recorder does not exist
  // without its ring).
  explicit CaptureRingContext(std::size_t ringBytes = kRingBytes);
  ~CaptureRingContext();
  CaptureRingContext(const CaptureRingContext&) = delete;
  CaptureRingContext& operator=(const CaptureRingContext&) = delete;

  // Producer. Mixes the first `channelCount` of the non-interleaved `channels` to mono and
  // writes `frames` samples, in pieces of at most kScratchCapacity; a piece that does not
  // fit, or that would come before silence still owed, is owed as silence (the ring counts
  // one overrun for it).
  void writeMixedToMono(const float* const* channels, int channelCount, std::int64_t frames);
  // The same for interleaved samples with `channelCount` per frame, mixing the first
  // `mixing` of them (all when negative).
  void writeInterleavedToMono(const float* base, int channelCount, std::int64_t frames, int mixing = -1);

  // Consumer. Moves up to `most` bytes out, oldest first, and returns how many.
  std::size_t read(void* destination, std::size_t most);
  // The ring's refused writes so far, before and after a growth. The consumer's thread.
  std::uint64_t overruns() const;
  // From now on the producer writes into a new ring of `ringBytes`; what the present one
  // holds is read first. Once per context, from the consumer's side (or before the
  // producer runs). False when the ring cannot be had: the present one stays.
  bool grow(std::size_t ringBytes);
  // The size of the ring the producer writes into (or will, after a growth).
  std::size_t capacity() const { return capacity_; }

  // Every sample that did not reach the ring as audio. Any thread.
  std::int64_t lostSamples() const { return lost_.load(std::memory_order_relaxed); }
  // The samples lost since the last call. The consumer's thread.
  std::int64_t takeLostSamples();
  // The silence still owed, which belongs after everything the ring holds; cleared. Only
  // once the producer has stopped for good.
  std::int64_t takeOwedSilence() { return owed_.exchange(0, std::memory_order_relaxed); }

  // A float sample as a 16-bit one: 32767 from 1.0 up and for NaN, else
  // round(max(v, -1) × 32767) with halves away from zero; -32768 is never made.
  static std::int16_t sample(float v);

 private:
  template <class At>
  void write(std::int64_t frames, int mixed, At at);
  // Writes the owed silence as far as there is room, then the scratch's `frames` samples.
  void put(std::int64_t frames);

  // The consumer reads `reading_` until the producer has moved on to `next_` and
  // `reading_` is empty. The producer writes into `writing_`, its own.
  vorn_ring* reading_ = nullptr;
  vorn_ring* writing_ = nullptr;
  std::atomic<vorn_ring*> next_{nullptr};
  std::atomic<bool> movedOn_{false};   // the producer writes only into `next_` now
  std::uint64_t earlierOverruns_ = 0;  // of a ring the consumer has left behind
  std::size_t capacity_;
  std::unique_ptr<std::int16_t[]> scratch_;
  std::unique_ptr<std::int16_t[]> silence_;  // kScratchCapacity zeros
  std::atomic<std::int64_t> owed_{0};        // written by the producer only, until it stops
  std::atomic<std::int64_t> lost_{0};        // written by the producer only
  std::int64_t lostTaken_ = 0;               // the consumer's
};

}  // namespace vorn
