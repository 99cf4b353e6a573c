#pragma once
// Where a meeting stands between recording and done or failed. Each case is a struct
// named after it; two states are equal when the case and its values are equal (progress
// as numbers, texts byte for byte).
//
// JSON: an object with exactly one key, the case name, holding an object of the case's
// values: {"processing":{"progress":0.5,"stage":"…"}}, {"failed":{"reason":"…"}}, and an
// empty object under "recording", "pendingSummary" and "done". Reading counts only the
// five case names among the keys (others are ignored); zero or several of them fail with
// "Invalid number of keys found, expected one.". A non-finite progress is not written.

#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

struct MeetingState {
  struct recording {
    friend bool operator==(const recording&, const recording&) = default;
  };
  // Transcription or other post-processing is running.
  struct processing {
    double progress = 0;  // fraction from 0 to 1
    std::string stage{};    // user-facing description of the current step
    friend bool operator==(const processing&, const processing&) = default;
  };
  struct pendingSummary {
    friend bool operator==(const pendingSummary&, const pendingSummary&) = default;
  };
  struct done {
    friend bool operator==(const done&, const done&) = default;
  };
  struct failed {
    std::string reason{};  // user-facing
    friend bool operator==(const failed&, const failed&) = default;
  };
  using Case = std::variant<recording, processing, pendingSummary, done, failed>;

  Case value{};

  MeetingState() : value(recording{}) {}
  // From one of the five case structs (and nothing else: no text turns into a state).
  template <class C>
    requires(std::is_same_v<std::remove_cvref_t<C>, recording> || std::is_same_v<std::remove_cvref_t<C>, processing> ||
             std::is_same_v<std::remove_cvref_t<C>, pendingSummary> || std::is_same_v<std::remove_cvref_t<C>, done> ||
             std::is_same_v<std::remove_cvref_t<C>, failed>)
  MeetingState(C&& state) : value(std::forward<C>(state)) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  // The case's values, or null for another case.
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  // "recording", "processing", "pendingSummary", "done" or "failed".
  std::string_view caseName() const;

  friend bool operator==(const MeetingState&, const MeetingState&) = default;
};

// The case name alone, never the carried values.
inline std::string_view logTagValue(const MeetingState& state) { return state.caseName(); }

VORN_JSON_CODING(MeetingState);

}  // namespace vorn
