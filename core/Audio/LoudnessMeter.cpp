/*
 * Measures a stream in one pass and judges it afterwards: append() filters each sample, squares it
 * into a ring one block long and stores a mean square at every step, while the gates are applied
 * only when integrated() reads those means. Filter history, ring position and running sum carry
 * over from one append() to the next, so chunks must arrive in signal order. gain() turns a
 * measured loudness into a linear factor.
 */
#include "Audio/LoudnessMeter.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace vorn {

namespace {

// The bound is exclusive: 48000.5 takes the tabulated coefficients, 48001 the computed ones.
bool isTabulatedRate(double sampleRate) { return std::fabs(sampleRate - 48000.0) < 1.0; }

// The loudness of a block's mean square; -infinity for silence.
double loudness(double meanSquare) {
  return meanSquare > 0 ? -0.691 + 10.0 * std::log10(meanSquare) : -std::numeric_limits<double>::infinity();
}

// At 48 kHz, 0.4 s gives 19200 frames; at 2 Hz, 0.8 truncates to 0 and is raised to 1, so the ring
// has a slot and the mean a divisor.
std::int64_t framesFor(double seconds, double sampleRate) {
  // Truncated toward zero; at least one sample.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * sampleRate));
}

}  // namespace

LoudnessAccumulator::Coefficients LoudnessAccumulator::Coefficients::shelf(double sampleRate) {
  if (isTabulatedRate(sampleRate)) {
    return {1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241, 0.73248077421585};
  }
  const double k = std::tan(5284.078578647628 / sampleRate);
  const double q = 0.7071752369554196;
  const double vh = 1.5848647011308556;
  const double vb = 1.2587209302325617;
  // Every coefficient is divided by a0, because Biquad::process() takes the denominator's leading
  // term to be 1.
  const double a0 = 1.0 + k / q + k * k;
  return {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
          2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

LoudnessAccumulator::Coefficients LoudnessAccumulator::Coefficients::highpass(double sampleRate) {
  if (isTabulatedRate(sampleRate)) return {1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621};
  const double k = std::tan(119.8061151453059 / sampleRate);
  const double q = 0.5003270373238773;
  const double a0 = 1.0 + k / q + k * k;
  return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

LoudnessAccumulator::LoudnessAccumulator(double sampleRate) {
  // A block must be a whole number of samples that an array can hold.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || sampleRate * 0.4 >= 9.0e18) {
    throw std::invalid_argument("loudness: unusable sample rate");
  }
  blockFrames_ = framesFor(0.4, sampleRate);
  stepFrames_ = framesFor(0.1, sampleRate);
  const Coefficients s = Coefficients::shelf(sampleRate);
  const Coefficients h = Coefficients::highpass(sampleRate);
  shelf_ = Biquad{s.b0, s.b1, s.b2, s.a1, s.a2};
  highpass_ = Biquad{h.b0, h.b1, h.b2, h.a1, h.a2};
  squares_.assign(static_cast<std::size_t>(blockFrames_), 0.0);
}

void LoudnessAccumulator::append(std::span<const float> samples) {
  // Locals let the compiler keep the hot state in registers across the loop.
  Biquad shelf = shelf_;
  Biquad highpass = highpass_;
  double* const ring = squares_.data();
  const std::int64_t block = blockFrames_;
  std::int64_t index = writeIndex_;
  std::int64_t filled = filled_;
  double sum = runningSum_;
  std::int64_t since = sinceLastBlock_;
  for (float sample : samples) {
    const double z = highpass.process(shelf.process(static_cast<double>(sample)));
    const double s = z * z;
    // Once the ring is full, index points at the oldest square, which must leave the sum before it
    // is overwritten.
    if (filled == block) {
      sum -= ring[index];
    } else {
      ++filled;
    }
    ring[index] = s;
    sum += s;
    if (++index == block) index = 0;
    ++since;
    // The first mean waits for a full ring; since has reached the step by then, so it is stored at
    // once. At 48 kHz means follow samples 19200, 24000, 28800 and so on.
    if (filled == block && since >= stepFrames_) {
      meanSquares_.push_back(sum / static_cast<double>(block));
      since = 0;
    }
  }
  shelf_ = shelf;
  highpass_ = highpass;
  writeIndex_ = index;
  filled_ = filled;
  runningSum_ = sum;
  sinceLastBlock_ = since;
}

std::optional<double> LoudnessAccumulator::integrated() const {
  double absoluteSum = 0;
  std::size_t absoluteCount = 0;
  for (double m : meanSquares_) {
    if (m > 0 && loudness(m) > -70.0) {
      absoluteSum += m;
      ++absoluteCount;
    }
  }
  if (absoluteCount == 0) return std::nullopt;
  // A mean of 0.01 reads as -20.691, which puts the second gate at -30.691.
  const double threshold = loudness(absoluteSum / static_cast<double>(absoluteCount)) - 10.0;

  double relativeSum = 0;
  std::size_t relativeCount = 0;
  for (double m : meanSquares_) {
    if (m > 0 && loudness(m) > -70.0 && loudness(m) > threshold) {
      relativeSum += m;
      ++relativeCount;
    }
  }
  // An infinite mean makes the threshold infinite too; no block exceeds that, and the result is
  // none.
  if (relativeCount == 0) return std::nullopt;
  return loudness(relativeSum / static_cast<double>(relativeCount));
}

namespace LoudnessMeter {

std::optional<double> integratedLUFS(std::span<const float> samples, double sampleRate) {
  LoudnessAccumulator accumulator(sampleRate);
  accumulator.append(samples);
  return accumulator.integrated();
}

float gain(double target, std::optional<double> measured, float maxGain) {
  if (!measured || !std::isfinite(*measured)) return 1.0f;
  // From -25 to -19 is 6 dB, a factor of about 2; from -49 it would be 31.6, which a maxGain of 8
  // cuts to 8.
  const auto linear = static_cast<float>(std::pow(10.0, (target - *measured) / 20.0));
  return std::min(linear, maxGain);
}

}  // namespace LoudnessMeter

}  // namespace vorn
