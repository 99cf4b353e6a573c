#pragma once
// How an entry came into the lexicon. The raw value (the case name) is what the library
// stores and what a backup carries.

#include <array>
#include <string>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class LexiconSource {
  manual,        // added by hand
  correction,    // an accepted pair learned from a transcript correction
  speaker,       // a name the user gave a speaker
  participants,  // a meeting's participant list
  ocr,           // text read off the screen
};

template <>
struct RawValues<LexiconSource> {
  static constexpr std::array<std::string_view, 5> texts{"manual", "correction", "speaker", "participants", "ocr"};
};

// The user-facing name of the source in the current locale ("Added manually", …).
std::string label(LexiconSource source);

inline std::string_view logTagValue(LexiconSource source) { return rawValue(source); }

}  // namespace vorn

template <>
struct std::hash<vorn::LexiconSource> {
  std::size_t operator()(vorn::LexiconSource s) const noexcept { return static_cast<std::size_t>(s); }
};
