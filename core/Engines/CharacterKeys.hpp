#pragma once
// Texts as sequences of comparable integers, one per user-perceived character, with
// canonically equivalent characters given the same key. Comparing keys is then exact
// Unicode character comparison at the cost of an integer compare, which is what the edit
// distance of text similarity runs on. Internal to the transcript algorithms.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::detail {

class CharacterKeys {
 public:
  using Key = std::uint32_t;

  // The keys of the characters of `text`, in order. Keys are stable for the lifetime of
  // this object: equal characters of any two texts keyed here get equal keys.
  std::vector<Key> keys(std::string_view text);

 private:
  std::unordered_map<std::string, Key> interned_;
};

// The Levenshtein distance between two key sequences, over two rows of counts.
std::size_t editDistance(std::span<const CharacterKeys::Key> a, std::span<const CharacterKeys::Key> b);

// Text similarity of two key sequences: 1 when equal, 0 when one is empty, else
// 1 − distance / max(lengths).
double similarity(std::span<const CharacterKeys::Key> a, std::span<const CharacterKeys::Key> b);

}  // namespace vorn::detail
