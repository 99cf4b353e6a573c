#pragma once
// A meeting's transcript: the people who speak in it and its lines, each line with the
// timed words it was recognised from. Plain values; copying a transcript copies all of it.
//
// Equality of the four types compares every field in declaration order; texts compare
// under Unicode canonical equivalence, numbers numerically, lists element by element.
// Speaker is also hashable, consistently with that equality.
//
// JSON: one object per value, keys the field names, written in field order; absent
// optionals are left out and read as absent when missing or null; every other key is
// required with the right type ("words" too, as [] when there are none); unknown keys are
// ignored; derived values are never written. "deletedAt" takes the date form the encoder
// or decoder is set to.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct Speaker {
  UUID id{};  // utterances refer to it through speakerID
  std::string name{};
  bool isMe = false;  // the user, on the microphone side of the recording
  std::int64_t colorIndex = 0;
  std::optional<std::int64_t> speakerIndex{};  // the voice cluster separation gave it
  std::optional<UUID> voiceprintID{};           // the confirmed known person
  std::optional<UUID> candidateVoiceprintID{};  // a known person awaiting confirmation

  // Localized default names, looked up anew on every call: "Me", "Them", "Speaker", and
  // "Speaker %lld" with index + 1 (voice cluster 0 is speaker 1).
  static std::string defaultMeName();
  static std::string defaultOtherName();
  static std::string defaultSoloName();
  static std::string anonymousName(std::int64_t index);

  friend bool operator==(const Speaker& a, const Speaker& b);
};

struct Word {
  UUID id{};
  std::string text{};
  std::int64_t startMs = 0;  // from the start of the meeting audio
  std::int64_t endMs = 0;
  double confidence = 0;

  friend bool operator==(const Word& a, const Word& b);
};

struct Utterance {
  UUID id{};
  UUID speakerID{};  // nothing checks that the transcript holds such a speaker
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string rawText{};                    // as recognised
  std::optional<std::string> editedText{};  // the user's correction
  double asrConfidence = 0;
  std::optional<std::string> lang{};  // the recogniser's language tag
  std::optional<UUID> echoOf{};       // the other speaker's line this one only repeats
  std::optional<Date> deletedAt{};    // soft deletion: the line stays, marked
  std::vector<Word> words{};          // possibly empty

  // editedText when present (even when empty), else rawText.
  const std::string& displayText() const { return editedText ? *editedText : rawText; }
  bool isEdited() const { return editedText.has_value(); }
  bool isDeleted() const { return deletedAt.has_value(); }
  bool isLowConfidence() const { return asrConfidence < 0.6; }
  // Neither an echo nor deleted.
  bool isContent() const { return !echoOf.has_value() && !deletedAt.has_value(); }

  friend bool operator==(const Utterance& a, const Utterance& b);
};

struct Transcript {
  std::vector<Speaker> speakers{};      // in the producer's order
  std::vector<Utterance> utterances{};  // in the producer's order

  // The first speaker with this id, or null.
  const Speaker* speaker(const UUID& id) const;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

VORN_JSON_CODING(Speaker);
VORN_JSON_CODING(Word);
VORN_JSON_CODING(Utterance);
VORN_JSON_CODING(Transcript);

}  // namespace vorn

template <>
struct std::hash<vorn::Speaker> {
  std::size_t operator()(const vorn::Speaker& speaker) const noexcept;
};
