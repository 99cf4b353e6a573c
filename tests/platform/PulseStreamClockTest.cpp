// Where a recording stream's frame 0 lies on the host clock: the sample count bounds it,
// the stream's own clock is taken only where the two agree, and a source that runs ahead
// of the clock is timed by its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "Platform/Linux/Pulse/PulseHostTime.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using pulse::StreamClock;

constexpr double kRate = 48000;
constexpr std::int64_t kTruth = 10'000'000'000;  // frame 0 captured 10 s into the host clock
constexpr std::int64_t kBuffer = 480;            // 10 ms

struct Stream {
  std::chrono::nanoseconds held;   // the shortest a frame waits before its buffer is read
  std::chrono::nanoseconds off;    // how far the stream's own clock puts frame 0 from the truth
  bool wobbles = false;            // the stream's clock jumps 5 ms back and forth
  std::int64_t burst = 0;          // frames handed over at once in the first buffer
};

// Feeds `seconds` of 10-ms buffers: each read `held` after its last frame was captured, most
// a little later still; a burst comes whole in the first buffer.
void feed(StreamClock& clock, const Stream& stream, double seconds, std::int64_t position = 0) {
  const auto end = static_cast<std::int64_t>(seconds * kRate);
  std::int64_t k = 0;
  while (position < end) {
    const std::int64_t frames = position == 0 && stream.burst > 0 ? stream.burst : kBuffer;
    const std::int64_t last = position + frames;
    // A generator's frames are as old as they are made: it keeps the burst's lead.
    const std::int64_t made = stream.burst > 0 ? std::max<std::int64_t>(last - stream.burst, 0) : last;
    const std::int64_t read = kTruth + made * 1'000'000'000 / static_cast<std::int64_t>(kRate) + stream.held.count() +
                              (k % 7 == 3 ? 0 : 4'000'000);
    const std::int64_t off = stream.off.count() + (stream.wobbles ? (k % 2 ? 5'000'000 : -5'000'000) : 0);
    clock.note(static_cast<std::uint64_t>(read), std::chrono::nanoseconds(read - (kTruth + off)), position, frames);
    position = last;
    ++k;
  }
}

TEST(PulseStreamClock, TheStreamsClockCountsOnlyWhereTheSampleCountAgrees) {
  struct Case {
    const char* name;
    Stream stream;
    std::int64_t origin;  // expected, from the truth
  };
  const Case cases[] = {
      {"a device holds its frames 20 ms and the server knows it", {20ms, 0ms}, 0},
      {"a null-sink monitor reports its latency 0.65 s too long", {1ms, -650ms}, 1'000'000},
      {"a stream time 0.1 s late, as PipeWire's now and then", {1ms, 100ms}, 1'000'000},
      {"a stream time 60 ms early", {1ms, -60ms}, 1'000'000},
      {"a stream time that never steadies", {1ms, 0ms, true}, 1'000'000},
      {"a generator hands over two seconds at once", {10ms, 0ms, false, 96000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClock clock(kRate, kTruth - 5'000'000);
    feed(clock, c.stream, 0.9);
    EXPECT_FALSE(c.stream.burst == 0 && clock.origin()) << "not settled before a second of audio";
    feed(clock, c.stream, 1.5, c.stream.burst > 0 ? 96000 + 43200 : 43200);
    ASSERT_TRUE(clock.origin());
    EXPECT_NEAR(static_cast<double>(*clock.origin()), static_cast<double>(kTruth + c.origin), 1000);
    EXPECT_NEAR(static_cast<double>(*clock.hostTimeOf(48000)), static_cast<double>(kTruth + c.origin + 1'000'000'000),
                1000);
  }
}

TEST(PulseStreamClock, TheBoundIsKnownFromTheFirstCountedBuffer) {
  StreamClock clock(kRate, kTruth);
  // Not yet in the stream's count (no stream time): not counted.
  clock.note(static_cast<std::uint64_t>(kTruth) + 2'000'000'000, std::nullopt, 0, kBuffer);
  EXPECT_FALSE(clock.latestHostTimeOf(0));
  // Frames 960 to 1440 read 40 ms after frame 0: frame 0 no later than 10 ms in.
  clock.note(static_cast<std::uint64_t>(kTruth) + 40'000'000, 40ms, 960, kBuffer);
  EXPECT_FALSE(clock.origin());
  EXPECT_FALSE(clock.hostTimeOf(960));
  ASSERT_TRUE(clock.latestHostTimeOf(0));
  EXPECT_EQ(*clock.latestHostTimeOf(0), static_cast<std::uint64_t>(kTruth) + 10'000'000);
  EXPECT_EQ(*clock.latestHostTimeOf(960), static_cast<std::uint64_t>(kTruth) + 30'000'000);
}

}  // namespace
}  // namespace vorn
