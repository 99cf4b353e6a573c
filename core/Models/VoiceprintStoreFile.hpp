#pragma once
// The content of the voiceprint file ("store.json" in the library's "voiceprints"
// folder): the embedding space every embedding in it belongs to, and the voiceprints.
// Embeddings of different spaces cannot be compared, so a file is only ever loaded for
// the space the caller expects.
//
// JSON: {"space": text, "voiceprints": [voiceprint…]}, both required; dates are seconds
// since 2001-01-01T00:00:00Z.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/Voiceprint.hpp"

namespace vorn {

struct VoiceprintStoreFile {
  std::string space{};
  std::vector<Voiceprint> voiceprints{};  // in stored order

  // The embedding space of the speaker-embedding model the system uses.
  static constexpr std::string_view currentSpace = "rdm2_b6_cnc_lm";

  // The voiceprints of the file, in file order, when it can be read, decodes as a whole
  // and names exactly `space`; none otherwise (missing, unreadable, not a regular file, a
  // FIFO or device included, larger than kOwnFileReadLimit, malformed, another space: the
  // caller cannot tell which). Never throws, never waits on the file, logs nothing,
  // writes nothing; blocking file input on the calling thread.
  static std::optional<std::vector<Voiceprint>> load(const std::filesystem::path& file, std::string_view space);
};

VORN_JSON_CODING(VoiceprintStoreFile);

}  // namespace vorn
