#pragma once
// How one supported conferencing client or browser shows in a probe snapshot: which audio
// processes are its own and which of their activity counts as a call, which power
// assertion must go with that activity, how its screen sharing shows, and how long it must
// look in a meeting (or out of one) before detection says so. Pure data; the classifier
// (AudioProcessMeetingAdapter) applies it, the state machine takes the source and the two
// durations. Every prefix test on identifiers is exact and case-sensitive.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Engines/Detection/MeetingProbeSnapshot.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

// Which activity of one of the client's audio processes counts as meeting audio:
// `anyAudioIO` isRunning; `duplexAudio` input and output on the same process;
// `capturingMic` input, whatever isRunning says. Raw values are the case names.
enum class AudioActivityCriterion { anyAudioIO, duplexAudio, capturingMic };

template <>
struct RawValues<AudioActivityCriterion> {
  static constexpr std::array<std::string_view, 3> texts{"anyAudioIO", "duplexAudio", "capturingMic"};
};

// The power assertion that must go with the client's audio.
struct AssertionSignature {
  std::vector<std::string> bundlePrefixes;  // the holder's bundle identifier begins with one
  std::vector<std::string> processNames;    // ... or its process name equals one
  std::vector<std::string> nameKeywords;    // lower case; the lower-cased name contains one
  std::vector<std::string> types;           // ... or the type equals one

  // Whether the assertion is the client's (identity) and of the right kind.
  bool matches(const MeetingProbeSnapshot::PowerAssertion& assertion) const;
  // Whether any assertion of the snapshot, of any process, matches.
  bool satisfied(const MeetingProbeSnapshot& snapshot) const;

  friend bool operator==(const AssertionSignature&, const AssertionSignature&) = default;
};

// How the client's screen-sharing windows look, for when attributions are unknown.
struct SharingSignature {
  std::int64_t minLayer = 0;                      // lowest layer that counts
  std::optional<double> minScreenAreaRatio;       // least share of the main screen's area

  friend bool operator==(const SharingSignature&, const SharingSignature&) = default;
};

struct MeetingClientProfile {
  MeetingSource source;
  // A process is the client's when its bundle identifier begins with one of these, so
  // helper processes match their application's prefix.
  std::vector<std::string> audioBundlePrefixes;
  AudioActivityCriterion criterion;
  std::optional<AssertionSignature> assertion;          // absent: none required
  std::vector<std::string> attributionBundlePrefixes;   // screen capture by the client
  std::optional<SharingSignature> sharing;              // absent: never sharing by windows
  std::chrono::nanoseconds joinDebounce;                // seen in a meeting before `joined`
  std::chrono::nanoseconds grace;                       // seen out of it before `left`
  std::string evidence;                                 // field note; nothing reads it

  friend bool operator==(const MeetingClientProfile&, const MeetingClientProfile&) = default;
};

}  // namespace vorn
