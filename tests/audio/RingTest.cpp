#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "vorn_ring.h"

namespace vorn {
namespace {

struct Ring {
  explicit Ring(std::size_t capacity) : ring(vorn_ring_create(capacity)) {}
  ~Ring() { vorn_ring_destroy(ring); }
  vorn_ring* ring;
};

std::vector<unsigned char> bytes(std::size_t count, unsigned char first = 0) {
  std::vector<unsigned char> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

TEST(Ring, CapacitiesThatArePowersOfTwoMakeARing) {
  for (std::size_t capacity : {std::size_t{0}, std::size_t{3}, std::size_t{1000}, std::size_t{6}}) {
    EXPECT_EQ(vorn_ring_create(capacity), nullptr) << capacity;
  }
  for (std::size_t capacity : {std::size_t{1}, std::size_t{2}, std::size_t{2097152}}) {
    vorn_ring* ring = vorn_ring_create(capacity);
    EXPECT_NE(ring, nullptr) << capacity;
    EXPECT_EQ(vorn_ring_overruns(ring), 0u);
    vorn_ring_destroy(ring);
  }
  vorn_ring_destroy(nullptr);
}

TEST(Ring, WritesAreAllOrNothingAndRefusalsAreCounted) {
  Ring r(16);
  auto sixteen = bytes(16);
  EXPECT_EQ(vorn_ring_write(r.ring, sixteen.data(), 16), 16u);  // exactly the free space
  EXPECT_EQ(vorn_ring_write(r.ring, sixteen.data(), 1), 0u);
  EXPECT_EQ(vorn_ring_overruns(r.ring), 1u);
  EXPECT_EQ(vorn_ring_write(r.ring, sixteen.data(), 16), 0u);
  EXPECT_EQ(vorn_ring_overruns(r.ring), 2u);
  EXPECT_EQ(vorn_ring_write(r.ring, sixteen.data(), 0), 0u);  // nothing to write: no overrun
  EXPECT_EQ(vorn_ring_overruns(r.ring), 2u);

  unsigned char out[16];
  EXPECT_EQ(vorn_ring_read(r.ring, out, 6), 6u);
  // Over the free space by one byte: nothing at all is written.
  EXPECT_EQ(vorn_ring_write(r.ring, sixteen.data(), 7), 0u);
  EXPECT_EQ(vorn_ring_overruns(r.ring), 3u);
  EXPECT_EQ(vorn_ring_read(r.ring, out, 16), 10u);
  EXPECT_EQ(std::memcmp(out, sixteen.data() + 6, 10), 0);
}

TEST(Ring, BytesComeOutInOrderAcrossTheEndOfTheStorage) {
  Ring r(8);
  unsigned char out[8];
  // Readings of an empty ring, and of 0 bytes, return 0.
  EXPECT_EQ(vorn_ring_read(r.ring, out, 8), 0u);
  auto first = bytes(5, 100);
  ASSERT_EQ(vorn_ring_write(r.ring, first.data(), 5), 5u);
  EXPECT_EQ(vorn_ring_read(r.ring, out, 0), 0u);
  ASSERT_EQ(vorn_ring_read(r.ring, out, 5), 5u);

  // Positions at 5: a write of 6 and a read of 6 straddle the end (offsets 5..7, 0..2).
  auto straddling = bytes(6, 200);
  ASSERT_EQ(vorn_ring_write(r.ring, straddling.data(), 6), 6u);
  ASSERT_EQ(vorn_ring_read(r.ring, out, 100), 6u);  // more than held: what is held
  EXPECT_EQ(std::vector<unsigned char>(out, out + 6), straddling);

  // After reading everything the whole capacity is free again, however far the
  // positions have gone.
  for (int lap = 0; lap < 1000; ++lap) {
    auto block = bytes(3, static_cast<unsigned char>(lap));
    ASSERT_EQ(vorn_ring_write(r.ring, block.data(), 3), 3u);
    ASSERT_EQ(vorn_ring_read(r.ring, out, 8), 3u);
  }
  auto full = bytes(8);
  EXPECT_EQ(vorn_ring_write(r.ring, full.data(), 8), 8u);
  EXPECT_EQ(vorn_ring_overruns(r.ring), 0u);
}

// One producer and one consumer at full speed (the test run under ThreadSanitizer checks
// the ordering): every block arrives whole and in order, or is refused whole.
TEST(Ring, AProducerAndAConsumerOnTwoThreadsKeepEveryBlockWhole) {
  Ring r(4096);
  constexpr std::uint32_t kBlocks = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::uint32_t block[64];
    for (std::uint32_t n = 0; n < kBlocks; ++n) {
      // A block: its length, then its serial number repeated.
      const std::uint32_t words = 2 + n % 62;
      block[0] = words;
      for (std::uint32_t i = 1; i < words; ++i) block[i] = n;
      vorn_ring_write(r.ring, block, words * sizeof(std::uint32_t));
    }
    done = true;
  });

  std::vector<std::uint32_t> pending;
  std::uint32_t received = 0;
  std::int64_t last = -1;
  bool ordered = true;
  auto consume = [&] {
    unsigned char buffer[1000];
    std::size_t n = vorn_ring_read(r.ring, buffer, sizeof buffer);
    if (n == 0) return n;
    const std::size_t old = pending.size();
    pending.resize(old + n / 4);
    std::memcpy(pending.data() + old, buffer, n);
    std::size_t at = 0;
    while (at < pending.size() && at + pending[at] <= pending.size()) {
      const std::uint32_t words = pending[at];
      const std::uint32_t serial = pending[at + 1];
      for (std::uint32_t i = 1; i < words; ++i) ordered &= pending[at + i] == serial;
      ordered &= words == 2 + serial % 62 && static_cast<std::int64_t>(serial) > last;
      last = serial;
      ++received;
      at += words;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
    return n;
  };
  while (!done) consume();
  while (consume() > 0) {
  }
  producer.join();
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(received + vorn_ring_overruns(r.ring), kBlocks);
}

}  // namespace
}  // namespace vorn
