// The language-mismatch measures and verdict over small transcripts, one row per case.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Engines/LanguageMismatch.hpp"

namespace vorn {
namespace {

using TL = TranscriptionLanguage;
namespace Policy = LanguageMismatchPolicy;

// The ends of the 64-bit range. A line from kMin to kMax lasts 2^64 − 1 ms, more than a signed
// 64-bit difference can hold, so the rows using them test the arithmetic itself.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// One utterance in short form; the defaults let a row name only what matters to it.
struct Line {
  std::int64_t startMs;
  std::int64_t endMs;
  std::optional<std::string> lang;
  double confidence = 0.95;
  enum { content, echo, deleted } kind = content;
};

Transcript transcriptOf(const std::vector<Line>& lines) {
  Transcript transcript;
  for (const Line& line : lines) {
    Utterance utterance;
    utterance.startMs = line.startMs;
    utterance.endMs = line.endMs;
    utterance.lang = line.lang;
    utterance.asrConfidence = line.confidence;
    // The id belongs to no utterance in the transcript, and the date below is a default one: for
    // both marks only their presence should count.
    if (line.kind == Line::echo) utterance.echoOf = UUID::random();
    if (line.kind == Line::deleted) utterance.deletedAt = Date{};
    transcript.utterances.push_back(utterance);
  }
  return transcript;
}

TEST(LanguageMismatchPolicyTest, MeasuresAndVerdicts) {
  struct Case {
    const char* name;
    std::vector<Line> lines;
    TL language;
    // The length of the "en" lines divided by that of all content. Expected as nullopt when the
    // content adds up to 0 or less.
    std::optional<double> share;       // englishShare
    // Each line's confidence weighted by its length: 40,000 ms at 0.9 and 20,000 ms at 0.72 give
    // (36,000 + 14,400) / 60,000 = 0.84.
    std::optional<double> confidence;  // weightedConfidence
    bool prompt;
  };
  // Lengths are summed with their sign. In the negative row 100,000 − 40,000 leaves 60,000 ms of
  // content, which just meets the minimum, and a share of 100,000 / 60,000, above 1. Two widest
  // lines of equal length still give a share of 0.5 and a confidence of (0.5 + 0.7) / 2 = 0.6,
  // though their sum does not fit in 64 bits.
  const Case cases[] = {
      {"59,999 ms of content is never flagged", {{0, 59999, "en"}}, TL::chineseMixed, 1.0, 0.95, false},
      {"60,000 ms of content can be", {{0, 60000, "en"}}, TL::chineseMixed, 1.0, 0.95, true},
      {"English share of exactly 60 %", {{0, 36000, "en"}, {36000, 60000, "zh"}}, TL::chineseMixed, 0.6, 0.95, false},
      {"English share of 61 %", {{0, 36600, "en"}, {36600, 60000, "zh"}}, TL::chineseMixed, 0.61, 0.95, true},
      {"confidence 0.84", {{0, 40000, "en", 0.9}, {40000, 60000, "en", 0.72}}, TL::english, 1.0, 0.84, true},
      {"confidence exactly 0.85", {{0, 45000, "en", 0.9}, {45000, 60000, "en", 0.7}}, TL::english, 1.0, 0.85, false},
      {"English under 60,000 ms", {{0, 59999, "zh", 0.1}}, TL::english, 0.0, 0.1, false},
      {"european is never flagged", {{0, 600000, "en", 0.1}}, TL::european, 1.0, 0.1, false},
      {"echoes and deleted lines are not content",
       {{0, 60000, "zh", 0.9}, {0, 90000, "en", 0.1, Line::echo}, {0, 90000, "en", 0.1, Line::deleted}},
       TL::chineseMixed, 0.0, 0.9, false},
      {"an echo does not make up the minimum",
       {{0, 30000, "en"}, {30000, 60000, "en", 0.95, Line::echo}}, TL::chineseMixed, 1.0, 0.95, false},
      {"\"EN\" and no language count as content, not as English",
       {{0, 20000, "en"}, {20000, 40000, "EN"}, {40000, 60000, std::nullopt}}, TL::chineseMixed, 1.0 / 3, 0.95, false},
      {"no utterances", {}, TL::chineseMixed, std::nullopt, std::nullopt, false},
      {"content summing to 0", {{5000, 5000, "en"}}, TL::english, std::nullopt, std::nullopt, false},
      {"content summing below 0", {{0, 90000, "en"}, {100000, 0, "zh"}}, TL::chineseMixed, std::nullopt,
       std::nullopt, false},
      {"a negative line counts as stored", {{0, 100000, "en"}, {40000, 0, "zh"}}, TL::chineseMixed, 100000.0 / 60000,
       0.95, true},
      {"the widest line", {{kMin, kMax, "en"}}, TL::chineseMixed, 1.0, 0.95, true},
      {"two widest lines overflow 64 bits", {{kMin, kMax, "en", 0.5}, {kMin, kMax, "zh", 0.7}}, TL::chineseMixed, 0.5,
       0.6, false},
      {"widest lines cancelling out", {{kMin, kMax, "en"}, {kMax, kMin, "zh"}}, TL::english, std::nullopt, std::nullopt,
       false},
      {"a widest negative line", {{kMax, kMin, "en"}, {0, 60000, "zh"}}, TL::english, std::nullopt, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transcript transcript = transcriptOf(c.lines);
    auto share = Policy::englishShare(transcript);
    auto confidence = Policy::weightedConfidence(transcript);
    // Presence is asserted first, so reading the expected value below is valid whenever the
    // measure exists.
    ASSERT_EQ(share.has_value(), c.share.has_value());
    ASSERT_EQ(confidence.has_value(), c.confidence.has_value());
    if (share) {
      // Allows a few units in the last place, as values such as 1.0 / 3 are rounded.
      EXPECT_DOUBLE_EQ(*share, *c.share);
    }
    if (confidence) {
      EXPECT_DOUBLE_EQ(*confidence, *c.confidence);
    }
    EXPECT_EQ(Policy::shouldPrompt(transcript, c.language), c.prompt);

    // The metric is the measure the verdict rests on: English share for chineseMixed, confidence
    // for english, none for european. Comparing exactly is fine here, as both sides come from the
    // same transcript and the same calculation.
    auto metric = Policy::metric(transcript, c.language);
    switch (c.language) {
      case TL::chineseMixed: EXPECT_EQ(metric, share); break;
      case TL::english: EXPECT_EQ(metric, confidence); break;
      case TL::european: EXPECT_EQ(metric, std::nullopt); break;
    }
  }
}

TEST(LanguageMismatchPolicyTest, ThresholdsAreStrict) {
  // The rows above hit the thresholds exactly; these pin that the comparisons are what
  // makes the difference, not rounding in the measures.
  EXPECT_EQ(*Policy::englishShare(transcriptOf({{0, 36000, "en"}, {36000, 60000, "zh"}})),
            Policy::englishShareThreshold);
  EXPECT_EQ(*Policy::weightedConfidence(transcriptOf({{0, 45000, "en", 0.9}, {45000, 60000, "en", 0.7}})),
            Policy::confidenceThreshold);
  // Unlike the two thresholds this minimum is inclusive: exactly 60,000 ms can prompt, 59,999
  // cannot.
  EXPECT_EQ(Policy::minContentDurationMs, 60000);
}

}  // namespace
}  // namespace vorn
