/*
 * Checks the arithmetic behind speaker recognition and the assignment of a line to a speaker.
 * Cosine similarity feeds the search for the best voiceprint, and a separate tier function turns a
 * similarity into confident, possible or none. Merging and averaging produce embeddings of length
 * 1 where a direction exists. Much of the table data is degenerate input such as empty, zero, NaN
 * or mismatched vectors, for which a defined result is expected instead of a NaN. The last test is
 * independent of the embeddings and works on time overlaps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Engines/SpeakerAssignment.hpp"
#include "Engines/VoiceprintMath.hpp"

namespace vorn {
namespace {

Voiceprint voiceprint(std::string name, Embedding embedding) {
  Voiceprint v;
  v.id = UUID::random();
  v.name = std::move(name);
  v.embedding = std::move(embedding);
  return v;
}

TEST(VoiceprintMathTest, Cosine) {
  struct Case {
    const char* name;
    Embedding a, b;
    float expected;
  };
  // Where the cosine is undefined the result is 0: a zero vector would mean dividing by zero, and
  // vectors of different lengths cannot be compared.
  const Case cases[] = {
      {"orthogonal", {1, 0}, {0, 1}, 0},
      {"parallel", {1, 2}, {2, 4}, 1},
      {"opposite", {1, 0}, {-1, 0}, -1},
      {"zero vector", {0, 0}, {1, 1}, 0},
      {"lengths differ", {1}, {1, 1}, 0},
      {"both empty", {}, {}, 0},
      {"NaN inside", {std::nanf(""), 1}, {1, 1}, 0},
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(VoiceprintMath::cosine(c.a, c.b), c.expected) << c.name;
}

TEST(VoiceprintMathTest, BestMatch) {
  Voiceprint first = voiceprint("first", {1, 0});
  Voiceprint twin = voiceprint("twin", {2, 0});
  Voiceprint other = voiceprint("other", {0, 1});
  Voiceprint wrongSize = voiceprint("wrong size", {1, 0, 0});

  EXPECT_EQ(VoiceprintMath::bestMatch({}, {first}), std::nullopt);
  EXPECT_EQ(VoiceprintMath::bestMatch({1, 0}, {}), std::nullopt);

  // `other` stands first with similarity 0, so the winner is not simply the head of the list.
  // `twin` points the same way as `first` and also scores 1.
  auto tie = VoiceprintMath::bestMatch({1, 0}, {other, first, twin});
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->voiceprint.name, "first");  // equal similarity: the earliest wins
  EXPECT_FLOAT_EQ(tie->similarity, 1);

  // Mismatched lengths score 0 but are not skipped, so a match still comes back. Callers have to
  // apply tier() to the similarity before they trust it.
  auto onlyMismatched = VoiceprintMath::bestMatch({1, 0}, {wrongSize, voiceprint("also wrong", {1})});
  ASSERT_TRUE(onlyMismatched);
  EXPECT_EQ(onlyMismatched->voiceprint.name, "wrong size");
  EXPECT_EQ(onlyMismatched->similarity, 0);

  auto negative = VoiceprintMath::bestMatch({1, 0}, {voiceprint("opposite", {-1, 0})});
  ASSERT_TRUE(negative);
  EXPECT_FLOAT_EQ(negative->similarity, -1);  // no threshold applies
}

TEST(VoiceprintMathTest, TiersAtTheThresholds) {
  struct Case {
    float similarity;
    RecognitionTier expected;
  };
  // Both thresholds, 0.52 and 0.35, belong to the higher tier; nextafter gives the largest float
  // below 0.52. NaN ends up as none.
  const Case cases[] = {
      {0.52f, RecognitionTier::confident},
      {std::nextafter(0.52f, 0.0f), RecognitionTier::possible},
      {0.35f, RecognitionTier::possible},
      {0.3499f, RecognitionTier::none},
      {1.0f, RecognitionTier::confident},
      {-1.0f, RecognitionTier::none},
      {std::numeric_limits<float>::quiet_NaN(), RecognitionTier::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VoiceprintMath::tier(c.similarity), c.expected) << "similarity " << c.similarity;
  }
  EXPECT_EQ(logTagValue(RecognitionTier::possible), "possible");
}

TEST(VoiceprintMathTest, Merge) {
  // The weighted mean is (3·1 + 1·0)/4 = 0.75 and 0.25. Dividing by its length, about 0.7906,
  // gives 0.9487 and 0.3162.
  Embedding merged = VoiceprintMath::merge({1, 0}, 3, {0, 1}, 1);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_NEAR(merged[0], 0.9487f, 1e-4);
  EXPECT_NEAR(merged[1], 0.3162f, 1e-4);

  // When the lengths differ the first embedding is kept, unless it is empty; then the second is
  // taken.
  EXPECT_EQ(VoiceprintMath::merge({1, 0}, 1, {1, 0, 0}, 1), (Embedding{1, 0}));
  EXPECT_EQ(VoiceprintMath::merge({}, 1, {1, 0, 0}, 1), (Embedding{1, 0, 0}));
  EXPECT_EQ(VoiceprintMath::merge({0, 0}, 1, {0, 0}, 1), (Embedding{0, 0}));  // not normalised
  EXPECT_EQ(VoiceprintMath::merge({}, 1, {}, 1), Embedding{});
}

TEST(VoiceprintMathTest, MergeWithWeightsFromADamagedFileKeepsTheFirstEmbedding) {
  // Sample counts are read from the voiceprint file unchecked; a total that is not
  // positive must not turn a voiceprint into NaNs.
  struct Case {
    long long wa, wb;
  };
  // The totals are 0, 0 and -3, and the last sum does not fit in a long long. In each case the
  // first embedding comes back unchanged.
  const Case cases[] = {{0, 0}, {-1, 1}, {-5, 2}, {std::numeric_limits<long long>::max(), 1}};
  for (const auto& c : cases) {
    Embedding merged = VoiceprintMath::merge({0.6f, 0.8f}, c.wa, {1, 0}, c.wb);
    EXPECT_EQ(merged, (Embedding{0.6f, 0.8f})) << c.wa << " + " << c.wb;
  }
  // A negative weight with a positive total is arithmetic, not damage: it is applied.
  Embedding merged = VoiceprintMath::merge({1, 0}, -1, {0, 1}, 2);
  // The weighted sum is (-1, 2) and the total weight is 1; the length √5 is then divided out.
  EXPECT_NEAR(merged[0], -1 / std::sqrt(5.0f), 1e-6);
  EXPECT_NEAR(merged[1], 2 / std::sqrt(5.0f), 1e-6);
}

TEST(VoiceprintMathTest, Centroid) {
  auto sample = [](Embedding embedding) {
    Voiceprint::Sample s;
    s.id = UUID::random();
    s.embedding = std::move(embedding);
    return s;
  };
  // The empty sample is passed over, {2, 0} fixes the size at 2, and {5, 5, 5} is left out because
  // it does not fit. The other two together point along (1, 1), which at length 1 is 1/√2 ≈ 0.7071
  // each.
  auto mean = VoiceprintMath::centroid({sample({}), sample({2, 0}), sample({0, 2}), sample({5, 5, 5})});
  ASSERT_TRUE(mean);
  ASSERT_EQ(mean->size(), 2u);
  EXPECT_NEAR((*mean)[0], 0.7071f, 1e-4);
  EXPECT_NEAR((*mean)[1], 0.7071f, 1e-4);
  EXPECT_EQ(VoiceprintMath::centroid({sample({}), sample({})}), std::nullopt);
  // Opposite samples cancel to a zero vector, which has no direction to normalise, so there is no
  // centroid.
  EXPECT_EQ(VoiceprintMath::centroid({sample({1, -1}), sample({-1, 1})}), std::nullopt);
  EXPECT_EQ(VoiceprintMath::centroid({}), std::nullopt);
}

TEST(SpeakerAssignmentTest, Cases) {
  using SpeakerAssignment::Result;
  struct Case {
    const char* name;
    std::int64_t start, end;
    std::vector<SpeakerSegment> segments;
    std::optional<Result> expected;
  };
  const Case cases[] = {
      {"no segments", 0, 1000, {}, std::nullopt},
      {"covered but shorter than 600 ms", 1000, 1500, {{0, 4200, 0}}, Result{0, 1.0, true}},
      {"the larger share wins", 0, 2000, {{0, 900, 0}, {900, 2000, 1}}, Result{1, 0.55, false}},
      {"no overlap: the nearest segment", 5000, 6000, {{0, 4200, 0}, {6500, 9000, 1}}, Result{1, 0, true}},
      {"zero-length line: nearest path", 3000, 3000, {{0, 5000, 0}}, Result{0, 0, true}},
      {"equally near: the earliest", 5000, 6000, {{0, 4000, 0}, {7000, 9000, 1}}, Result{0, 0, true}},
      {"a touching segment is at distance 0", 5000, 6000, {{0, 4900, 0}, {6000, 7000, 1}}, Result{1, 0, true}},
      {"overlaps of one speaker add up", 0, 3000,
       {{0, 700, 2}, {700, 1500, 1}, {1500, 2200, 2}, {2200, 3000, 1}}, Result{1, 1600.0 / 3000.0, false}},
      {"ratio under 0.5 is low confidence", 0, 2000, {{0, 900, 3}}, Result{3, 0.45, true}},
      {"ratio is capped at 1 when segments of one speaker overlap", 0, 1000, {{0, 1000, 0}, {0, 1000, 0}},
       Result{0, 1.0, false}},
  };
  for (const auto& c : cases) {
    auto got = SpeakerAssignment::assign(c.start, c.end, c.segments);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    // Both sides are empty here, so there is nothing to dereference.
    if (!got) continue;
    EXPECT_EQ(got->speakerIndex, c.expected->speakerIndex) << c.name;
    EXPECT_DOUBLE_EQ(got->overlapRatio, c.expected->overlapRatio) << c.name;
    EXPECT_EQ(got->isLowConfidence, c.expected->isLowConfidence) << c.name;
  }
}

}  // namespace
}  // namespace vorn
