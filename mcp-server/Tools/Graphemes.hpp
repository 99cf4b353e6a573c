#pragma once
// Counting and cutting texts in user-perceived characters (extended grapheme clusters),
// so that a cut never splits an emoji, a flag or a letter from its accent. UTF-8 in and
// out; pure functions, any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::Graphemes {

std::size_t count(std::string_view text);
// The first `limit` characters of `text`; none when it has no more than `limit`.
std::optional<std::string> prefix(std::string_view text, std::size_t limit);

}  // namespace vorn::Graphemes
