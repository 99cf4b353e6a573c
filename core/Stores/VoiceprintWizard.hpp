#pragma once
// The values of the speaker-enrolment wizard that VoiceprintStore publishes: the phase of
// the wizard and, while the user names the speakers of a recording, the session with one
// card per separated speaker. Plain values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Engines/SpeakerSeparation.hpp"
#include "Engines/VoiceprintMath.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

// One separated speaker of a recording, for the user to name or skip.
struct SpeakerCard {
  std::int64_t id = 0;         // the speaker's index in the separation
  std::string name{};          // as the user typed it; the matched name when the match is confident
  bool skip = false;           // the user chose not to save this speaker
  std::int64_t totalMs = 0;    // speaking time: the sum of the speaker's segment lengths
  double share = 0;            // totalMs over the summed length of every segment; 0 when that is not positive
  std::vector<std::filesystem::path> clipURLs{};  // example clips this run wrote, longest segment first
  std::vector<std::int64_t> clipStartsMs{};       // where in the recording each clip begins
  Embedding embedding{};
  std::optional<UUID> matchedID{};           // the most similar voiceprint, when it reached 0.35
  std::optional<std::string> matchedName{};  // its name when the card was built
  float matchedSimilarity = 0;
  RecognitionTier matchedTier = RecognitionTier::none;

  friend bool operator==(const SpeakerCard&, const SpeakerCard&) = default;
};

// A separated recording whose cards are ready for naming.
struct WizardSession {
  std::filesystem::path audioURL{};
  std::string filename{};  // the last component of audioURL
  std::int64_t durationMs = 0;
  std::vector<SpeakerSegment> segments{};  // every segment, as the engine returned them
  std::vector<SpeakerCard> cards{};        // most speaking time first
  std::optional<int> numSpeakers{};        // what the engine was asked for; none let it decide

  friend bool operator==(const WizardSession&, const WizardSession&) = default;
};

// The cases of WizardPhase, each named after its case.
namespace WizardPhases {

// No wizard is open.
struct idle {
  friend bool operator==(const idle&, const idle&) = default;
};
// A run is working; `progress` is the overall fraction, 0 to 1.
struct processing {
  double progress = 0;
  friend bool operator==(const processing&, const processing&) = default;
};
// The cards are ready.
struct annotating {
  WizardSession session{};
  friend bool operator==(const annotating&, const annotating&) = default;
};
// The run failed; `message` is for the user.
struct failed {
  std::string message{};
  friend bool operator==(const failed&, const failed&) = default;
};

}  // namespace WizardPhases

using WizardPhase =
    std::variant<WizardPhases::idle, WizardPhases::processing, WizardPhases::annotating, WizardPhases::failed>;

}  // namespace vorn
