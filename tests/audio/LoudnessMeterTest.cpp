// Integrated loudness against libebur128 (the reference implementation of the same
// standard) on signals that exercise each gate, plus the block arithmetic, the chunking
// rule and the gain rule.

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "Audio/LoudnessMeter.hpp"

namespace vorn {
namespace {

// The product of seconds and rate is cut, not rounded, so one that lands just under a whole number
// loses a sample. A caller that needs an exact count has to add a small margin.
std::vector<float> sine(double frequency, double amplitude, double seconds, double rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
  }
  return out;
}

// Pink noise by Paul Kellet's filter over white noise, about -20 dBFS RMS.
std::vector<float> pinkNoise(double seconds, double rate) {
  // The fixed seed gives the same noise on each run, so a disagreement with the reference can be
  // repeated.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> white(-1.0, 1.0);
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (auto& sample : out) {
    const double w = white(random);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    sample = static_cast<float>((b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362) * 0.02);
    // Stored after the sample is formed, so the sum above uses the white value of the sample
    // before. Moving this up would remove that one-sample delay and change the spectrum.
    b6 = w * 0.115926;
  }
  return out;
}

// Speech-like: bursts of a few hundred milliseconds of varying pitch and level, with
// pauses of near-silence and quiet breaths that the gates must drop.
std::vector<float> speechBursts(double seconds, double rate) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(seconds * rate));
  // The length is tested only between rounds of burst and pause, so the result is at least as long
  // as asked and can overshoot by nearly 1.8 s (a burst under 0.8 s and a pause under 1.0 s).
  while (out.size() < static_cast<std::size_t>(seconds * rate)) {
    const double burst = 0.2 + 0.6 * unit(random);
    const double level = 0.05 + 0.4 * unit(random);
    const double pitch = 120 + 200 * unit(random);
    for (std::size_t i = 0; i < static_cast<std::size_t>(burst * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // Half a sine period over the burst: it starts and ends near zero, so no click at the edges
      // adds energy of its own.
      const double envelope = std::sin(std::numbers::pi * t / burst);
      double v = 0;
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      out.push_back(static_cast<float>(level * envelope * v * 0.5));
    }
    const double pause = 0.1 + 0.9 * unit(random);
    // About three pauses in ten carry noise, the others are digital zero. Uniform noise within
    // ±0.002 has an RMS near -59 dBFS, above the absolute gate at -70 LUFS, so it takes the
    // relative gate to drop it.
    const double breath = unit(random) < 0.3 ? 0.002 : 0.0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(pause * rate); ++i) {
      out.push_back(static_cast<float>(breath * (unit(random) * 2 - 1)));
    }
  }
  return out;
}

// The reference reports negative infinity when no block passes its gates. That becomes nullopt
// here, the same answer LoudnessMeter gives for a signal it cannot rate.
std::optional<double> reference(const std::vector<float>& samples, unsigned rate) {
  ebur128_state* state = ebur128_init(1, rate, EBUR128_MODE_I);
  ebur128_add_frames_float(state, samples.data(), samples.size());
  double lufs = 0;
  const int status = ebur128_loudness_global(state, &lufs);
  // Freed before the status is examined, so both returns below leave no state behind.
  ebur128_destroy(&state);
  if (status != EBUR128_SUCCESS || !std::isfinite(lufs)) return std::nullopt;
  return lufs;
}

struct ReferenceCase {
  std::string name;
  std::vector<float> samples;
  unsigned rate;
};

TEST(LoudnessMeter, AgreesWithTheReferenceWithinATenthOfALoudnessUnit) {
  const std::vector<ReferenceCase> cases = {
      {"1 kHz sine at -20 dBFS", sine(1000, 0.1, 10, 48000), 48000},
      {"pink noise", pinkNoise(20, 48000), 48000},
      {"speech-like bursts", speechBursts(30, 48000), 48000},
      {"speech-like bursts at 44.1 kHz", speechBursts(30, 44100), 44100},
      {"pink noise at 44.1 kHz", pinkNoise(20, 44100), 44100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ours = LoudnessMeter::integratedLUFS(c.samples, c.rate);
    const auto theirs = reference(c.samples, c.rate);
    // Stops the test before either optional is dereferenced, should one side find nothing to
    // measure.
    ASSERT_TRUE(ours && theirs);
    EXPECT_NEAR(*ours, *theirs, 0.1);
  }
  // Checks the absolute scale without the reference: amplitude 0.1 is a peak of -20 dBFS, a sine's
  // RMS lies 3 dB lower, and at 1 kHz the filter's gain and the -0.691 offset cancel, which leaves
  // -23.
  EXPECT_NEAR(*LoudnessMeter::integratedLUFS(cases[0].samples, 48000), -23.0, 0.05);
}

// Blocks last 400 ms and start every 100 ms, and only full ones count. At 48 kHz that is 19200 and
// 4800 samples, so 48000 samples give 1 + (48000 - 19200) / 4800 = 7. The rows sit on both sides
// of each boundary.
TEST(LoudnessMeter, CountsBlocksFromTheFirstSample) {
  struct Row {
    std::size_t samples;
    double rate;
    std::size_t blocks;
  };
  for (const Row& row : std::vector<Row>{{19199, 48000, 0},
                                         {19200, 48000, 1},
                                         {23999, 48000, 1},
                                         {24000, 48000, 2},
                                         {48000, 48000, 7},
                                         {17640, 44100, 1},
                                         {22049, 44100, 1},
                                         {22050, 44100, 2}}) {
    SCOPED_TRACE(std::to_string(row.samples) + " at " + std::to_string(row.rate));
    LoudnessAccumulator accumulator(row.rate);
    // The extra nanosecond keeps the cut in sine() from losing a sample when the division rounds
    // down. It is worth under 0.0001 of a sample, too little to add one.
    accumulator.append(sine(440, 0.3, static_cast<double>(row.samples) / row.rate + 1e-9, row.rate));
    EXPECT_EQ(accumulator.blockMeanSquares().size(), row.blocks);
    EXPECT_EQ(accumulator.integrated().has_value(), row.blocks > 0);
  }
  EXPECT_FALSE(LoudnessMeter::integratedLUFS(sine(440, 0.3, 0.3, 48000), 48000));
}

TEST(LoudnessMeter, GatesSilenceAndQuietBlocksAndKeepsASteadyLevel) {
  EXPECT_FALSE(LoudnessMeter::integratedLUFS(std::vector<float>(96000, 0.0f), 48000));
  // A 1 kHz sine reads about 3 LU below its peak level: -75 LUFS needs a peak near -72 dBFS.
  EXPECT_FALSE(LoudnessMeter::integratedLUFS(sine(1000, std::pow(10.0, -72.0 / 20), 5, 48000), 48000));

  // With a steady tone each block passes both gates, so the gated result must equal the plain
  // average of the block mean squares turned into LUFS. A block dropped by mistake would shift it.
  LoudnessAccumulator steady(48000);
  steady.append(sine(1000, 0.25, 5, 48000));
  double sum = 0;
  for (double m : steady.blockMeanSquares()) sum += m;
  const double meanLevel = -0.691 + 10 * std::log10(sum / static_cast<double>(steady.blockMeanSquares().size()));
  ASSERT_TRUE(steady.integrated());
  EXPECT_DOUBLE_EQ(*steady.integrated(), meanLevel);
}

TEST(LoudnessMeter, TheSameBlocksHoweverTheSamplesAreCut) {
  const std::vector<float> signal = speechBursts(1, 48000);
  // speechBursts returns at least the length asked for, so 48000 samples are there. The span only
  // borrows them from signal.
  const std::span<const float> first48000(signal.data(), 48000);
  LoudnessAccumulator whole(48000);
  whole.append(first48000);
  LoudnessAccumulator pieces(48000);
  // 1000 pieces of 48 samples make the same 48000. The comparison is exact, so filter state and
  // unfinished blocks must carry over from one append to the next, and an empty append must change
  // nothing.
  for (std::size_t i = 0; i < 1000; ++i) pieces.append(first48000.subspan(i * 48, 48));
  pieces.append({});
  EXPECT_EQ(whole.blockMeanSquares(), pieces.blockMeanSquares());
  EXPECT_EQ(whole.integrated(), pieces.integrated());
}

TEST(LoudnessMeter, UsesTheTabulatedFiltersAt48kHzAndDesignsThemElsewhere) {
  // Rates a fraction of a hertz off 48000 get the table's values exactly. 48001 below is meant to
  // fall outside that window and go through the formulas.
  const auto tabulated = LoudnessAccumulator::Coefficients::shelf(48000.5);
  EXPECT_EQ(tabulated.b0, 1.53512485958697);
  EXPECT_EQ(LoudnessAccumulator::Coefficients::highpass(47999.2).a1, -1.99004745483398);
  // Designed at 48 kHz, the formulas land on the tabulated values.
  const auto designed = LoudnessAccumulator::Coefficients::shelf(48001.0);
  EXPECT_NEAR(designed.b0, tabulated.b0, 1e-4);
  EXPECT_NEAR(designed.a2, tabulated.a2, 1e-4);

  LoudnessAccumulator at44(44100);
  EXPECT_EQ(at44.blockFrames(), 17640);
  EXPECT_EQ(at44.stepFrames(), 4410);
}

TEST(LoudnessMeter, RefusesRatesItCannotMeasureAt) {
  // 1e300 is finite and positive, yet a block of 0.4 × 1e300 samples fits no integer, so testing
  // the sign and finiteness alone would let it through.
  for (double rate : {0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(rate);
    EXPECT_THROW(LoudnessAccumulator{rate}, std::invalid_argument);
  }
  // A tiny rate still gives blocks of at least one sample.
  LoudnessAccumulator tiny(1);
  EXPECT_EQ(tiny.blockFrames(), 1);
  EXPECT_EQ(tiny.stepFrames(), 1);
}

TEST(LoudnessMeter, GainTowardTheTargetIsLimitedAboveOnly) {
  struct Row {
    std::optional<double> measured;
    float expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The gain is 10^((target - measured) / 20) with the target at -19. -29 needs 10 dB, or 3.162;
  // -40 needs 21 dB, or 11.2, and is held at 8; -10 gives 0.355 with no lower limit. Negative
  // infinity must count as unmeasured, or it would get the full 8.
  for (const Row& row : std::vector<Row>{{-29.0, 3.1622777f},
                                         {-40.0, 8.0f},
                                         {-10.0, 0.35481338f},
                                         {-19.0, 1.0f},
                                         {std::nullopt, 1.0f},
                                         {-inf, 1.0f},
                                         {std::numeric_limits<double>::quiet_NaN(), 1.0f}}) {
    SCOPED_TRACE(row.measured ? std::to_string(*row.measured) : "absent");
    EXPECT_FLOAT_EQ(LoudnessMeter::gain(LoudnessMeter::speechTargetLUFS, row.measured, 8), row.expected);
  }
}

}  // namespace
}  // namespace vorn
