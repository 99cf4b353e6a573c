/*
 * Builds character keys for both texts with one shared CharacterKeys object and scores the two
 * results.
 */
#include "Engines/TextSimilarity.hpp"

#include "Engines/CharacterKeys.hpp"

namespace vorn::TextSimilarity {

double normalized(std::string_view a, std::string_view b) {
  // Byte-equal texts, two empty ones included, skip the key building.
  if (a == b) return 1.0;
  detail::CharacterKeys keys;
  return detail::similarity(keys.keys(a), keys.keys(b));
}

}  // namespace vorn::TextSimilarity
