#pragma once
// A known person's voice: name, colour, how they were enrolled, and a speaker embedding
// (32-bit floats from the speaker-embedding engine) with the samples it was built from.
// Plain values, identified by `id`; equality over every field (`samples` absent and
// `samples` empty are different; names and labels under Unicode canonical equivalence,
// clip file names byte for byte).
//
// JSON (the voiceprint file): keys are the field names; "lastRecognizedAt" and "samples"
// are left out when absent and read as absent when missing or null; everything else is
// required. Dates take the decoder's date form, in the file seconds since
// 2001-01-01T00:00:00Z.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct Voiceprint {
  // How a voiceprint or a sample was obtained. Raw value (JSON, log tag) = case name.
  enum class Source { reading, meeting, imported };

  struct Sample {
    UUID id{};
    Source source = Source::reading;
    std::string clip{};  // file name in the voiceprint library's "samples" folder
    std::vector<float> embedding{};
    Date createdAt{};
    std::int64_t durationMs = 0;
    std::string label{};  // may be empty
    friend bool operator==(const Sample& a, const Sample& b);
  };

  UUID id{};  // Speaker.voiceprintID and candidateVoiceprintID refer to it
  std::string name{};
  std::int64_t colorIndex = 0;
  Source source = Source::reading;  // how the person was first enrolled
  std::vector<float> embedding{};     // the reference matched against speakers
  std::int64_t sampleCount = 0;     // samples folded into `embedding`
  std::vector<std::string> sampleClips{};
  Date createdAt{};
  std::optional<Date> lastRecognizedAt{};
  std::optional<std::vector<Sample>> samples{};  // absent when only the folded embedding is kept

  friend bool operator==(const Voiceprint& a, const Voiceprint& b);
};

template <>
struct RawValues<Voiceprint::Source> {
  static constexpr std::array<std::string_view, 3> texts{"reading", "meeting", "imported"};
};

// Localized "Enrolled by reading", "From meeting", "From imported audio".
std::string displayName(Voiceprint::Source source);

inline std::string_view logTagValue(Voiceprint::Source source) { return rawValue(source); }

VORN_JSON_CODING(Voiceprint::Sample);
VORN_JSON_CODING(Voiceprint);

}  // namespace vorn

template <>
struct std::hash<vorn::Voiceprint::Source> {
  std::size_t operator()(vorn::Voiceprint::Source s) const noexcept { return static_cast<std::size_t>(s); }
};
