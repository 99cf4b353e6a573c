// The sum behind a per-application tap: exactly the clock's frames, each stream's audio
// in order once it has its margin, silence where none has audio.

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Platform/Linux/PulseTapMixer.hpp"

namespace vorn {
namespace {

using pulse::TapMixer;

// Renders `frames` and returns what came out, checking the piece sizes on the way.
std::vector<float> render(TapMixer& mixer, std::int64_t frames, std::int64_t piece) {
  std::vector<float> out;
  mixer.render(frames, [&](const float* samples, std::int64_t n) {
    EXPECT_LE(n, piece);
    out.insert(out.end(), samples, samples + n * mixer.channels());
  });
  EXPECT_EQ(static_cast<std::int64_t>(out.size()), frames * mixer.channels());
  return out;
}

std::vector<float> ramp(float first, int count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), first);
  return values;
}

TEST(PulseTapMixer, DeliversTheClocksFramesAsSilenceWithoutStreams) {
  TapMixer mixer(2, 4, 3);
  EXPECT_EQ(render(mixer, 7, 3), std::vector<float>(14, 0.0f));
}

TEST(PulseTapMixer, AStreamJoinsOnceItHasItsMarginAndIsPlayedInOrder) {
  TapMixer mixer(1, 4, 8);
  TapMixer::Input input(1, 100);
  mixer.add(&input);
  input.push(ramp(1, 3).data(), 3);
  EXPECT_EQ(render(mixer, 2, 8), std::vector<float>(2, 0.0f)) << "under its margin: silence, nothing taken";
  input.push(ramp(4, 3).data(), 3);
  EXPECT_EQ(render(mixer, 4, 8), ramp(1, 4));
  EXPECT_EQ(render(mixer, 2, 8), ramp(5, 2));
  // Ran dry: the rest is silence, and it waits for its margin again.
  EXPECT_EQ(render(mixer, 2, 8), std::vector<float>(2, 0.0f));
  input.push(ramp(7, 2).data(), 2);
  EXPECT_EQ(render(mixer, 2, 8), std::vector<float>(2, 0.0f));
  input.push(ramp(9, 2).data(), 2);
  EXPECT_EQ(render(mixer, 4, 8), ramp(7, 4));
}

TEST(PulseTapMixer, StreamsAreSummedAndOneThatLeavesStopsCounting) {
  TapMixer mixer(2, 2, 4);
  TapMixer::Input a(2, 100), b(2, 100);
  mixer.add(&a);
  mixer.add(&b);
  mixer.add(&a);  // once only
  EXPECT_EQ(mixer.inputCount(), 2u);
  const std::vector<float> ones(8, 1.0f), halves(8, 0.5f);
  a.push(ones.data(), 4);
  b.push(halves.data(), 4);
  EXPECT_EQ(render(mixer, 2, 4), std::vector<float>(4, 1.5f));
  mixer.remove(&b);
  EXPECT_EQ(render(mixer, 2, 4), std::vector<float>(4, 1.0f));
  EXPECT_EQ(render(mixer, 2, 4), std::vector<float>(4, 0.0f));
}

TEST(PulseTapMixer, AStreamFarAheadKeepsOnlyItsNewestFrames) {
  TapMixer mixer(1, 4, 64);
  TapMixer::Input input(1, 32);
  mixer.add(&input);
  input.push(ramp(0, 40).data(), 40);  // more than the queue holds: the newest 32
  EXPECT_EQ(input.available(), 32);
  // More than four margins ahead: after the piece it drops down to the margin.
  EXPECT_EQ(render(mixer, 2, 64), ramp(8, 2));
  EXPECT_EQ(input.available(), 4);
  EXPECT_EQ(render(mixer, 4, 64), ramp(36, 4));
  // A queue that wraps round its storage keeps the order.
  for (int round = 0; round < 5; ++round) {
    input.push(ramp(100 + round * 10, 10).data(), 10);
    EXPECT_EQ(render(mixer, 10, 64), ramp(100 + round * 10, 10));
  }
}

}  // namespace
}  // namespace vorn
