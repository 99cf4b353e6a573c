/*
 * Adds up, per speaker, the time the segments share with the line and picks the largest total. If
 * nothing overlaps, it falls back to the segment with the smallest gap to the line.
 */
#include "Engines/SpeakerAssignment.hpp"

#include <algorithm>
#include <map>

#include "Infra/SpanArithmetic.hpp"

namespace vorn::SpeakerAssignment {

std::optional<Result> assign(std::int64_t s, std::int64_t e, const std::vector<SpeakerSegment>& segments) {
  if (segments.empty()) return std::nullopt;
  // Times come from engines: every difference and sum is taken without overflow.
  const std::int64_t duration = SpanArithmetic::clampedLength(s, e);
  // Keeps the division below defined for an empty line.
  const std::int64_t denominator = duration <= 1 ? 1 : duration;

  std::map<std::int64_t, std::int64_t> totals;
  for (const SpeakerSegment& segment : segments) {
    const std::int64_t overlap = SpanArithmetic::clampedLength(std::max(s, segment.startMs), std::min(e, segment.endMs));
    // Segments without overlap must stay out of the map, because an empty map is what selects the
    // nearest-segment fallback.
    if (overlap > 0) totals[segment.speakerIndex] = SpanArithmetic::add(totals[segment.speakerIndex], overlap);
  }

  if (totals.empty()) {
    auto distance = [&](const SpeakerSegment& segment) -> std::int64_t {
      if (segment.endMs < s) return SpanArithmetic::clampedLength(segment.endMs, s);
      if (segment.startMs > e) return SpanArithmetic::clampedLength(e, segment.startMs);
      return 0;
    };
    const SpeakerSegment* nearest = &segments.front();
    std::int64_t nearestDistance = distance(*nearest);
    for (const SpeakerSegment& segment : segments) {
      std::int64_t d = distance(segment);
      if (d < nearestDistance) {
        nearest = &segment;
        nearestDistance = d;
      }
    }
    return Result{nearest->speakerIndex, 0.0, true};
  }

  // Ties go to the lowest speaker index: the map is ordered and only a strictly larger
  // total replaces the choice.
  auto best = totals.begin();
  for (auto it = totals.begin(); it != totals.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  // One speaker's segments may overlap each other and count twice, hence the cap. For a line from
  // 1000 to 3000 ms with totals of 1500 and 500, the ratio is 0.75 and the result is confident.
  double ratio = std::min(1.0, static_cast<double>(best->second) / static_cast<double>(denominator));
  return Result{best->first, ratio, duration < minReliableMs || ratio < 0.5};
}

}  // namespace vorn::SpeakerAssignment
