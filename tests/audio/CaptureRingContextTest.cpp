// A track's capture ring context: the conversion to mono 16-bit samples, the silence that
// keeps a refused piece's place, and the growth to a larger ring while the producer runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "Audio/CaptureRingContext.hpp"

namespace vorn {
namespace {

constexpr std::int64_t kPiece = CaptureRingContext::kScratchCapacity;

std::vector<std::int16_t> drain(CaptureRingContext& context) {
  std::vector<std::int16_t> out;
  std::int16_t buffer[4096];
  for (;;) {
    const std::size_t n = context.read(buffer, sizeof buffer);
    if (n == 0) return out;
    out.insert(out.end(), buffer, buffer + n / 2);
  }
}

// Sample i of a written stretch: never 0, so silence shows.
std::int16_t at(std::int64_t i) { return static_cast<std::int16_t>(i % 30000 + 1); }

// Writes the samples from `first` on, as a mono input would.
void write(CaptureRingContext& context, std::int64_t first, std::int64_t count) {
  std::vector<float> floats(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) floats[static_cast<std::size_t>(i)] = at(first + i) / 32767.0f;
  const float* channels[] = {floats.data()};
  context.writeMixedToMono(channels, 1, count);
}

std::vector<std::int16_t> samples(std::int64_t first, std::int64_t count) {
  std::vector<std::int16_t> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(at(first + i));
  return out;
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<std::int16_t> silence(std::int64_t count) { return std::vector<std::int16_t>(count, 0); }

TEST(CaptureRingContext, ConvertsFloatsToSixteenBitSamples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    float value;
    std::int16_t sample;
  };
  for (Row row : {Row{1.0f, 32767}, Row{2.0f, 32767}, Row{-1.0f, -32767}, Row{-2.0f, -32767}, Row{nan, 32767},
                  Row{0.5f, 16384}, Row{-0.5f, -16384}, Row{0.0f, 0}, Row{1.0f / 32767, 1}}) {
    EXPECT_EQ(CaptureRingContext::sample(row.value), row.sample) << row.value;
  }
}

TEST(CaptureRingContext, MixesChannelsToMono) {
  CaptureRingContext context;
  // Stereo, non-interleaved, left 1.0 and right 0.0: 0.5 → 16,383.5 → 16384.
  std::vector<float> left = {1.0f, 0.25f}, right = {0.0f, 0.25f};
  const float* channels[] = {left.data(), right.data()};
  context.writeMixedToMono(channels, 2, 2);
  EXPECT_EQ(drain(context), (std::vector<std::int16_t>{16384, 8192}));

  // Interleaved stereo mixing 1: the left samples alone, unscaled, stride 2.
  std::vector<float> interleaved = {0.5f, -1.0f, 0.25f, -1.0f};
  context.writeInterleavedToMono(interleaved.data(), 2, 2, 1);
  EXPECT_EQ(drain(context), (std::vector<std::int16_t>{16384, 8192}));
  // Mixing more channels than there are mixes them all.
  context.writeInterleavedToMono(interleaved.data(), 2, 2, 5);
  EXPECT_EQ(drain(context), (std::vector<std::int16_t>{-8192, -12288}));

  // Nothing for no frames, no channels or nothing to mix.
  context.writeMixedToMono(channels, 2, 0);
  context.writeMixedToMono(channels, 0, 2);
  context.writeInterleavedToMono(interleaved.data(), 2, 2, 0);
  EXPECT_TRUE(drain(context).empty());
  EXPECT_EQ(context.lostSamples(), 0);
}

// A long buffer goes in pieces; a piece that does not fit is refused whole and owed as
// silence of its length, which goes in before the next piece.
TEST(CaptureRingContext, ARefusedPieceLeavesSilenceOfItsLengthBeforeWhatFollows) {
  CaptureRingContext context(2 * kPiece * 2);  // room for two pieces
  write(context, 0, kPiece);
  write(context, kPiece, 20000);  // 16,384 and 3,616: the first fits, the second does not
  EXPECT_EQ(context.overruns(), 1u);
  EXPECT_EQ(context.lostSamples(), 3616);
  EXPECT_EQ(drain(context), samples(0, 2 * kPiece));

  write(context, kPiece + 20000, 100);
  EXPECT_EQ(drain(context), joined({silence(3616), samples(kPiece + 20000, 100)}));
  EXPECT_EQ(context.overruns(), 1u);
  EXPECT_EQ(context.takeLostSamples(), 3616);
  EXPECT_EQ(context.takeLostSamples(), 0);
  EXPECT_EQ(context.lostSamples(), 3616);
  EXPECT_EQ(context.takeOwedSilence(), 0) << "all of it is in";
}

// New audio waits until all the silence owed is in; silence longer than the free room
// goes in as room comes, and what is still owed when the producer stops is handed over.
TEST(CaptureRingContext, OwedSilenceHoldsNewAudioBackAndGoesInAsRoomComes) {
  CaptureRingContext context(2 * kPiece * 2);
  write(context, 0, 2 * kPiece);  // full
  write(context, 2 * kPiece, 40000);
  EXPECT_EQ(context.overruns(), 3u) << "one for each refused piece";
  std::vector<std::int16_t> out(kPiece);
  ASSERT_EQ(context.read(out.data(), kPiece * 2), static_cast<std::size_t>(kPiece * 2));

  // Room for one piece of silence, not for the rest of it: the new audio is owed too.
  write(context, 2 * kPiece + 40000, 10);
  EXPECT_EQ(context.overruns(), 4u);
  EXPECT_EQ(drain(context), joined({samples(kPiece, kPiece), silence(kPiece)}));
  write(context, 2 * kPiece + 40010, 10);
  EXPECT_EQ(drain(context), joined({silence(40010 - kPiece), samples(2 * kPiece + 40010, 10)}));
  EXPECT_EQ(context.lostSamples(), 40010);

  // Refused while full, then the producer stops: the silence is the consumer's.
  write(context, 0, 2 * kPiece);
  write(context, 0, 500);
  EXPECT_EQ(context.takeOwedSilence(), 500);
  EXPECT_EQ(context.takeOwedSilence(), 0);
  EXPECT_EQ(drain(context), samples(0, 2 * kPiece));
}

// After a growth the producer writes into the larger ring from its next buffer on; the
// consumer reads what the smaller one held first, and counts both rings' overruns.
TEST(CaptureRingContext, GrowingKeepsWhatTheOldRingHoldsFirst) {
  CaptureRingContext context(2 * kPiece * 2);
  write(context, 0, 40000);  // 7,232 refused
  EXPECT_EQ(context.capacity(), static_cast<std::size_t>(2 * kPiece * 2));
  EXPECT_FALSE(context.grow(3)) << "no ring of that size";
  ASSERT_TRUE(context.grow(1 << 20));
  EXPECT_EQ(context.capacity(), std::size_t{1} << 20);
  EXPECT_FALSE(context.grow(1 << 21)) << "once";
  write(context, 40000, 200000);  // more than the old ring could hold
  EXPECT_EQ(context.overruns(), 1u);
  std::vector<std::int16_t> first(1000);
  ASSERT_EQ(context.read(first.data(), 2000), 2000u);
  EXPECT_EQ(first, samples(0, 1000));
  EXPECT_EQ(joined({first, drain(context)}), joined({samples(0, 2 * kPiece), silence(7232), samples(40000, 200000)}));
  EXPECT_EQ(context.overruns(), 1u);
  EXPECT_EQ(context.lostSamples(), 7232);
}

// A real-time producer and a consumer that grows the ring midway: every sample written
// comes out at its place, as itself or, where it was refused, as silence.
TEST(CaptureRingContext, AProducerAndAConsumerAgreeOnEverySamplesPlace) {
  constexpr std::int64_t kBuffer = 480;
  constexpr std::int64_t kTotal = 4000 * kBuffer;
  CaptureRingContext context(1 << 14);
  std::atomic<bool> halfway{false}, grown{false}, done{false};
  std::thread producer([&] {
    for (std::int64_t first = 0; first < kTotal; first += kBuffer) {
      if (first == kTotal / 2) {
        // The growth comes while the producer is mid-stream.
        halfway.store(true, std::memory_order_release);
        while (!grown.load(std::memory_order_acquire)) std::this_thread::yield();
      }
      write(context, first, kBuffer);
    }
    done.store(true, std::memory_order_release);
  });
  std::vector<std::int16_t> out;
  std::vector<std::int16_t> buffer(2048);
  for (;;) {
    const bool finished = done.load(std::memory_order_acquire);
    const std::size_t n = context.read(buffer.data(), buffer.size() * 2);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n / 2));
    if (!grown.load(std::memory_order_relaxed) && halfway.load(std::memory_order_acquire)) {
      EXPECT_TRUE(context.grow(1 << 16));
      grown.store(true, std::memory_order_release);
    }
    if (finished && n == 0) break;
  }
  producer.join();
  EXPECT_EQ(context.capacity(), std::size_t{1} << 16);
  out.resize(out.size() + static_cast<std::size_t>(context.takeOwedSilence()), 0);
  ASSERT_EQ(static_cast<std::int64_t>(out.size()), kTotal);
  std::int64_t zeros = 0;
  for (std::int64_t i = 0; i < kTotal; ++i) {
    const std::int16_t sample = out[static_cast<std::size_t>(i)];
    if (sample == 0) {
      ++zeros;
    } else if (sample != at(i)) {
      FAIL() << "sample " << i << " is " << sample << ", not " << at(i);
    }
  }
  EXPECT_EQ(zeros, context.lostSamples());
}

}  // namespace
}  // namespace vorn
