#pragma once
// The language a meeting's audio is transcribed in; each has its own transcription engine
// and model pack. The raw value (JSON form, log tag) is the case name.

#include <array>
#include <string>
#include <string_view>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class TranscriptionLanguage {
  chineseMixed,  // Chinese with embedded English
  english,
  european,
};

template <>
struct RawValues<TranscriptionLanguage> {
  static constexpr std::array<std::string_view, 3> texts{"chineseMixed", "english", "european"};
};

// Localized "Chinese" and "European languages"; "English" is never translated.
std::string displayName(TranscriptionLanguage language);

inline std::string_view logTagValue(TranscriptionLanguage language) { return rawValue(language); }

}  // namespace vorn

template <>
struct std::hash<vorn::TranscriptionLanguage> {
  std::size_t operator()(vorn::TranscriptionLanguage l) const noexcept { return static_cast<std::size_t>(l); }
};
