// libFuzzer target: learning from two arbitrary texts, with both seenBefore values. Any
// crash, sanitizer report or broken promise about the pairs fails the run: every learned
// alias and surface must be trimmed, non-empty and different from each other.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Engines/Lexicon/LexiconLearning.hpp"
#include "Infra/Text/TextTrimming.hpp"

namespace {

void check(const vorn::LexiconLearning::Candidate& c) {
  using vorn::detail::TrimSet;
  using vorn::detail::trimmed;
  const bool sound = !c.alias.empty() && !c.surface.empty() && c.alias != c.surface &&
                     trimmed(c.alias, TrimSet::blanksAndLineBreaks) == c.alias &&
                     trimmed(c.surface, TrimSet::blanksAndLineBreaks) == c.surface &&
                     (c.lang == "zh" || c.lang == "en");
  if (!sound) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The old text, a NUL byte, the new text (all of it the old text when there is no NUL).
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view oldText = input.substr(0, split);
  const std::string_view newText = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  for (bool seenBefore : {false, true}) {
    for (const auto& c : vorn::LexiconLearning::candidates(oldText, newText, seenBefore)) check(c);
  }
  return 0;
}
