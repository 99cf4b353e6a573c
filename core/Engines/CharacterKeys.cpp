/*
 * Turns text into integer keys and measures how alike two key sequences are. keys() composes the
 * text, splits it into characters and numbers each; similarity() settles equal and empty inputs
 * itself and otherwise scales the result of editDistance(). Sequences can be compared only when
 * the same CharacterKeys object made them, because it numbers longer characters in the order it
 * first meets them.
 */
#include "Engines/CharacterKeys.hpp"

#include <algorithm>
#include <numeric>

#include "Infra/Text/Unicode.hpp"

namespace vorn::detail {

namespace {
// Keys of characters made of one code point are the code point itself; longer characters
// are numbered from here, above the code space.
constexpr CharacterKeys::Key kFirstClusterKey = 0x110000;

// Needs a non-empty character. The UTF-8 lead byte tells the length of the first code point, which
// is then the whole character or not.
bool isSingleScalar(std::string_view character) {
  auto lead = static_cast<unsigned char>(character[0]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return character.size() == length;
}
}  // namespace

std::vector<CharacterKeys::Key> CharacterKeys::keys(std::string_view text) {
  std::string composed = Unicode::nfc(text);
  std::vector<Key> result;
  result.reserve(composed.size());
  for (std::string_view character : Unicode::characters(composed)) {
    if (isSingleScalar(character)) {
      result.push_back(static_cast<Key>(Unicode::firstScalar(character)));
    } else {
      // The size is read before the insertion, so the first cluster gets 0x110000 and the next
      // 0x110001; a known one keeps its key.
      auto [entry, added] = interned_.try_emplace(std::string(character), kFirstClusterKey + static_cast<Key>(interned_.size()));
      result.push_back(entry->second);
    }
  }
  return result;
}

std::size_t editDistance(std::span<const CharacterKeys::Key> a, std::span<const CharacterKeys::Key> b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t replace = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, replace});
    }
    // The finished row is now `previous`, which is why the result is read from there.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

double similarity(std::span<const CharacterKeys::Key> a, std::span<const CharacterKeys::Key> b) {
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return 1.0;
  // Two empty sequences already counted as equal above.
  if (a.empty() || b.empty()) return 0.0;
  double distance = static_cast<double>(editDistance(a, b));
  // Lengths 4 and 5 at distance 1 give 1 - 1/5 = 0.8.
  return 1.0 - distance / static_cast<double>(std::max(a.size(), b.size()));
}

}  // namespace vorn::detail
