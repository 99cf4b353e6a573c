#pragma once
// Integrated loudness (ITU-R BS.1770) of a mono stream of float samples, in LUFS:
// K-weighting by a high shelf and a high-pass, mean squares over 400-ms blocks that end
// every 100 ms, an absolute gate at -70 LUFS and a relative gate 10 LU below the level of
// the blocks that pass it. Means are taken over energy, never over loudness values.
//
// LoudnessAccumulator measures a stream as it arrives, in chunks of any size, with
// memory that grows only by one double per 100 ms of audio. One accumulator per
// measurement, used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn {

class LoudnessAccumulator {
 public:
  // A second-order section in direct form I; the denominator's leading 1 is not stored.
  struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    double process(double x) {
      const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      return y;
    }
  };

  struct Coefficients {
    double b0, b1, b2, a1, a2;
    // The high shelf of the first K-weighting stage: the standard's own values at
    // 48 kHz (within 1 Hz), otherwise designed for the rate.
    static Coefficients shelf(double sampleRate);
    // The high-pass of the second stage (numerator 1, -2, 1).
    static Coefficients highpass(double sampleRate);
  };

  // Throws std::invalid_argument for a rate that is not positive and finite, or so large
  // that a block's length does not fit in 64 bits.
  explicit LoudnessAccumulator(double sampleRate);

  // Runs the samples through the filters and the block logic in order. Cutting a signal
  // into chunks differently gives exactly the same blocks.
  void append(std::span<const float> samples);

  // The integrated loudness over every block finished so far; none when no block passes
  // both gates (too short, silent or too quiet). Changes nothing.
  std::optional<double> integrated() const;

  // The mean square of every finished block, in time order.
  const std::vector<double>& blockMeanSquares() const { return meanSquares_; }
  std::int64_t blockFrames() const { return blockFrames_; }
  std::int64_t stepFrames() const { return stepFrames_; }

 private:
  std::int64_t blockFrames_;
  std::int64_t stepFrames_;
  Biquad shelf_;
  Biquad highpass_;
  std::vector<double> squares_;
  std::int64_t writeIndex_ = 0;
  std::int64_t filled_ = 0;
  double runningSum_ = 0;
  std::int64_t sinceLastBlock_ = 0;
  std::vector<double> meanSquares_;
};

namespace LoudnessMeter {

// The loudness that spoken audio is normalised to.
inline constexpr double speechTargetLUFS = -19.0;

// The integrated loudness of all of `samples` at once.
std::optional<double> integratedLUFS(std::span<const float> samples, double sampleRate);

// The linear amplitude gain that takes `measured` to `target`, at most `maxGain`; 1 when
// nothing was measured or the measure is not finite. No lower limit: loud audio is turned
// down.
float gain(double target, std::optional<double> measured, float maxGain);

}  // namespace LoudnessMeter

}  // namespace vorn
