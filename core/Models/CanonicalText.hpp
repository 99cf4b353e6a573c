#pragma once
// Text comparison under Unicode canonical equivalence: "é" written as U+00E9 equals "e"
// followed by U+0301. Texts are compared by their NFC forms. A text that is not valid
// UTF-8 has no canonical form and equals only the same bytes. Any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

bool canonicallyEqual(std::string_view a, std::string_view b);

// The NFC form of valid UTF-8 text; other bytes come back unchanged.
std::string canonicalForm(std::string_view text);

// A hash consistent with canonicallyEqual.
std::size_t canonicalHash(std::string_view text);

}  // namespace vorn
