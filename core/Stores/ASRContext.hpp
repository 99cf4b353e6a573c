#pragma once
// The hot-word context handed to a transcription: the surfaces of the lexicon entries
// chosen for the meeting, then the caller's extra terms, each with its white space
// normalised, without repeats, at most `limit` of them, joined by single spaces. The host
// calls it when the recording and import stores ask their context provider. Main thread
// (it reads the lexicon store).

#include <cstdint>
#include <string>
#include <vector>

#include "Stores/LexiconStore.hpp"

namespace vorn::ASRContext {

// `lexicon` and `transcript` may be null. "" when no term is left.
std::string compose(const LexiconStore* lexicon, const UUID& meetingID, const Transcript* transcript,
                    const std::vector<std::string>& extraTerms, std::int64_t limit);

// Each term cut at its white space (characters whose first code point is White_Space)
// and joined again by single spaces; empty terms and repeats (case-sensitive) skipped,
// the first kept; stops when `limit` terms are taken (a limit of 0 or less takes all).
// Pure.
std::string assemble(const std::vector<std::string>& terms, std::int64_t limit);

}  // namespace vorn::ASRContext
