#pragma once
// Builds a synthetic meeting library for benchmarks: meetings with transcripts (timed
// words, several speakers, English and Chinese lines), summary documents, boards and
// action items, all through the library's own operations and row records, with the
// search rows written by the index-row builder. Deterministic for a given seed.
//
// Marker words make search measurements repeatable: kRareWord sits in one utterance of
// every 1,000th meeting, kCommonWord in about 1 % of all utterances and kFrequentWord in
// 30 % of them.
//
// Shaped like a heavy user's library: the twelve people of syntheticPeople() are known by
// voice, and nine in ten speakers of every meeting are linked to one of them; meetings
// carry 2 or 3 action items (2.8 on average), three in seven of them still open.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"

namespace vorn::bench {

inline constexpr const char* kRareWord = "zyxquartz";
inline constexpr const char* kCommonWord = "budget";
inline constexpr const char* kFrequentWord = "roadmap";

struct SyntheticPerson {
  UUID id;
  std::string name;
};

// The people the library's speakers are linked to, for a voiceprint file beside it.
const std::vector<SyntheticPerson>& syntheticPeople();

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
