#pragma once
// Text comparison under Unicode canonical equivalence: "é" written as U+00E9 equals "e"
// followed by U+0301. Texts are compared by their NFC forms. A text that is not valid
// UTF-8 has no canonical form and equals only the same bytes. Any thread.

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

bool canonicallyEqual(std::string_view a, std::string_view b);

// Optional texts: both absent, or both present and canonically equal. (Templates, so that
// a plain std::string argument never finds this overload ambiguous with the one above.)
template <class T>
  requires std::same_as<T, std::string>
bool canonicallyEqual(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || canonicallyEqual(std::string_view(*a), std::string_view(*b));
}

// Lists of texts: the same length and canonically equal element by element.
template <class T>
  requires std::same_as<T, std::string>
bool canonicallyEqual(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!canonicallyEqual(std::string_view(a[i]), std::string_view(b[i]))) return false;
  }
  return true;
}

// Optional lists of texts: both absent, or both present and equal as lists.
template <class T>
  requires std::same_as<T, std::string>
bool canonicallyEqual(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || canonicallyEqual(*a, *b);
}

// The NFC form of valid UTF-8 text; other bytes come back unchanged.
std::string canonicalForm(std::string_view text);

// A hash consistent with canonicallyEqual.
std::size_t canonicalHash(std::string_view text);

}  // namespace vorn
