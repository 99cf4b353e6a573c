#pragma once
// Assigning one transcript line to a separated speaker by how much of the line each
// speaker's segments cover. Pure; any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "Engines/SpeakerSeparation.hpp"

namespace vorn::SpeakerAssignment {

// A line shorter than this is never assigned with confidence.
inline constexpr std::int64_t minReliableMs = 600;

struct Result {
  std::int64_t speakerIndex = 0;  // an index into the separation's embeddings
  double overlapRatio = 0;        // share of the line covered by that speaker, 0 to 1
  bool isLowConfidence = false;
  friend bool operator==(const Result&, const Result&) = default;
};

// The speaker whose segments overlap the line [startMs, endMs] the most, summed per
// speaker, with the covered share (capped at 1); low confidence when the line is shorter
// than minReliableMs or the share is below 0.5. When no segment overlaps, the nearest
// segment's speaker (the earliest of equally near ones) with ratio 0 and low confidence.
// None when there are no segments. Among speakers with equal overlap, the lowest index.
std::optional<Result> assign(std::int64_t utteranceStartMs, std::int64_t utteranceEndMs,
                             const std::vector<SpeakerSegment>& segments);

}  // namespace vorn::SpeakerAssignment
