#pragma once
// Builds a synthetic meeting library for benchmarks: meetings with transcripts (timed
// words, several speakers, English and Chinese lines), summary documents, boards and
// action items, all through the library's own operations and row records, with the
// search rows written by the index-row builder. Deterministic for a given seed.
//
// Two marker words make search measurements repeatable: kRareWord sits in one utterance
// of every 1,000th meeting, kCommonWord in about 1 % of all utterances.

#include <cstdint>
#include <functional>

#include "Database/AppDatabase.hpp"

namespace vorn::bench {

inline constexpr const char* kRareWord = "zyxquartz";
inline constexpr const char* kCommonWord = "budget";

struct SyntheticLibraryOptions {
  int meetings = 10'000;
  int utterancesPerMeeting = 100;
  std::uint64_t seed = 1;
  // Called after each meeting with the number written so far.
  std::function<void(int)> progress;
};

struct SyntheticLibraryStats {
  std::int64_t meetings = 0;
  std::int64_t utterances = 0;
  std::int64_t words = 0;
  std::int64_t actionItems = 0;
};

SyntheticLibraryStats buildSyntheticLibrary(const AppDatabase& db, const SyntheticLibraryOptions& options);

}  // namespace vorn::bench
