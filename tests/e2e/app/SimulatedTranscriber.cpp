/*
 * Stands in for a speech engine by returning a fixed three-line conversation, whatever the audio
 * says. The recorded segments are only measured, and their length decides how the lines are spread
 * over time. The script and its correction are exposed so that callers can compare against the
 * same text.
 */
#include "SimulatedTranscriber.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Platform/AudioFile.hpp"

namespace vorn::e2e {

const std::vector<std::string>& SimulatedTranscriber::script() {
  static const std::vector<std::string> lines = {
      "Welcome back, this is the weekly roadmap review.",
      "jon will send the budget on Friday.",
      "Thanks, I will ask jon about the launch date.",
  };
  return lines;
}

// Differs from the script's last line only in "jon" becoming "John", so a hand edit to this text
// yields exactly one pair to learn.
std::string SimulatedTranscriber::correction() { return "Thanks, I will ask John about the launch date."; }

std::int64_t SimulatedTranscriber::trackMs(const std::filesystem::path& audio, const std::string& track) {
  double seconds = 0;
  // Stops at the first index that can't be read or has no length, so a gap hides everything after
  // it: with 0000, 0001 and 0003, only the first two count. No segments gives 0.
  for (int index = 0;; ++index) {
    char name[64];
    std::snprintf(name, sizeof name, "track-%s-%04d.caf", track.c_str(), index);
    const auto info = AudioFile::current().info(audio / name);
    if (!info || !info->seconds()) break;
    seconds += *info->seconds();
  }
  return static_cast<std::int64_t>(std::llround(seconds * 1000));
}

Transcript SimulatedTranscriber::transcribe(const std::filesystem::path& audio, TranscriptionLanguage language,
                                            const std::vector<Voiceprint>& voiceprints, const std::string& context,
                                            const Progress& progress) {
  (void)language, (void)voiceprints, (void)context;
  if (progress) progress({0.1, "Transcribing"});
  // A folder without audio (the simulated capture engine's) still gets the conversation,
  // over three nominal seconds.
  const std::int64_t length = std::max<std::int64_t>({trackMs(audio, "mic"), trackMs(audio, "sys"), 3000});

  Speaker me{.id = UUID::random(), .name = Speaker::defaultMeName(), .isMe = true, .colorIndex = 0};
  Speaker them{.id = UUID::random(), .name = Speaker::defaultOtherName(), .isMe = false, .colorIndex = 1};
  Transcript transcript;
  transcript.speakers = {me, them};
  const auto& lines = script();
  // With 3000 ms each slot is 1000, so the lines run 0–900, 1000–1900 and 2000–2900. The 3000 ms
  // minimum keeps every end after its start despite the 100 ms pause.
  const std::int64_t slot = length / static_cast<std::int64_t>(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::int64_t start = slot * static_cast<std::int64_t>(i);
    Utterance line{.id = UUID::random(),
                   .speakerID = i == 1 ? them.id : me.id,
                   .startMs = start,
                   .endMs = start + slot - 100,
                   .rawText = lines[i],
                   .asrConfidence = 0.9,
                   .lang = "en"};
    transcript.utterances.push_back(std::move(line));
    // After the initial 0.1, the three lines report about 0.4, 0.7 and 1.0.
    if (progress)
      progress({0.1 + 0.9 * static_cast<double>(i + 1) / static_cast<double>(lines.size()), "Transcribing"});
  }
  return transcript;
}

}  // namespace vorn::e2e
