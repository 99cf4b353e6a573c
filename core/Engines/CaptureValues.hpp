#pragma once
// The values a capture engine exchanges with the recording store: what to record, the
// input levels, problems to show while recording goes on, the two tracks and the audio
// handed to live captions. Plain values, safe to copy between threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

// What a recording captures.
struct CaptureSourceKind {
  // The microphone and the audio of one application, identified by its bundle identifier;
  // `appName` is for display.
  struct microphoneAndApp {
    std::string bundleID;
    std::string appName;
    friend bool operator==(const microphoneAndApp&, const microphoneAndApp&) = default;
  };
  struct microphoneOnly {
    friend bool operator==(const microphoneOnly&, const microphoneOnly&) = default;
  };
  struct microphoneAndSystem {
    friend bool operator==(const microphoneAndSystem&, const microphoneAndSystem&) = default;
  };

  using Case = std::variant<microphoneAndApp, microphoneOnly, microphoneAndSystem>;
  Case value;

  // From one of the case structs, so a case converts where a CaptureSourceKind is expected.
  template <class C>
    requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, CaptureSourceKind>)
  CaptureSourceKind(C&& c) : value(std::forward<C>(c)) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  // The case's values, or null for another case.
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  // The localized "Microphone only", "Microphone + system audio" or "Microphone + %@" with
  // the application's name.
  std::string displayName() const;

  friend bool operator==(const CaptureSourceKind&, const CaptureSourceKind&) = default;
};

// The case name: "microphoneAndApp", "microphoneOnly" or "microphoneAndSystem".
std::string_view logTagValue(const CaptureSourceKind& kind);

// Input levels for the level meters, each from 0 (silence) to 1 (loudest).
struct CaptureLevels {
  double microphone = 0;
  double system = 0;
  friend bool operator==(const CaptureLevels&, const CaptureLevels&) = default;
};

// A capture problem to show the user while the recording goes on.
struct CaptureDegradation {
  std::string message;  // user-facing text
  bool isPermission = false;  // caused by a missing permission the user can grant
  friend bool operator==(const CaptureDegradation&, const CaptureDegradation&) = default;
};

// One of the two recorded tracks. Raw value (JSON form, log tag) = case name; any other
// text (e.g. "mic") names no track: fromRawValue<LiveTrack> gives none.
enum class LiveTrack { microphone, system };

template <>
struct RawValues<LiveTrack> {
  static constexpr std::array<std::string_view, 2> texts{"microphone", "system"};
};

inline std::string_view logTagValue(LiveTrack track) { return rawValue(track); }

// A piece of captured mono audio for live captions. No equality: chunks are streamed, not
// compared.
struct LiveAudioChunk {
  LiveTrack track = LiveTrack::microphone;
  std::vector<std::int16_t> samples;
  double sampleRate = 0;  // samples per second
};

}  // namespace vorn
