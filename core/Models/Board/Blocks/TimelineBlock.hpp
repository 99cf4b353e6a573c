#pragma once
// The dated items the meeting set or mentioned, each with its state, some marked as
// milestones. Dates are free text as the producer wrote them: never parsed, never used to
// order the items. Identified by `id`.
//
// JSON keys in written order: block "id", "items" (always, required); item "id", "date",
// "title", "state", then "stateLabel", "owner" when present, "mile" (always, false
// included, required), "evidence" when present.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct BoardMilestone {
  UUID id;
  std::string date;
  std::string title;
  TimelineState state = TimelineState::past;  // required; the default only keeps it defined
  std::optional<std::string> stateLabel{};  // the state in the user's words
  std::optional<std::string> owner{};
  bool mile = false;
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardMilestone& a, const BoardMilestone& b);
};

struct TimelineBlock {
  UUID id;
  std::vector<BoardMilestone> items{};
  friend bool operator==(const TimelineBlock&, const TimelineBlock&) = default;
};

template <>
struct JsonCoding<BoardMilestone> {
  static void encode(JsonWriter& out, const BoardMilestone& value);
  static BoardMilestone decode(const JsonReader& in);
};
template <>
struct JsonCoding<TimelineBlock> {
  static void encodeMembers(JsonObjectWriter& out, const TimelineBlock& value);
  static void encode(JsonWriter& out, const TimelineBlock& value);
  static TimelineBlock decode(const JsonReader& in);
};

}  // namespace vorn
