#pragma once
// How alike two texts are, from 0 (nothing in common, or one is empty) to 1 (the same
// text): one minus the Levenshtein distance between their user-perceived characters over
// the larger character count. Canonically equivalent characters are equal; nothing else
// is folded (case, spaces and punctuation count like any character), so callers that want
// to ignore them normalise first. The result is the same with the arguments swapped.
//
// Echo marking compares transcript lines with it, and the library carries the user's
// edits from one transcript version to the next by it. Pure; safe on any thread.

#include <string_view>

namespace vorn::TextSimilarity {

double normalized(std::string_view a, std::string_view b);

}  // namespace vorn::TextSimilarity
