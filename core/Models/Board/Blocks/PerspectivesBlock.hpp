#pragma once
// The points the meeting disagreed on, each with the stances taken on it and, when it was
// brought together, how. Identified by `id`.
//
// JSON keys in written order: block "id", "items"; focus "id", "focus", "stances", then
// "resolution", "resolved" (false included), "evidence" when present; stance "id", "text",
// then "who", "tone", "evidence" when present.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct BoardStance {
  UUID id;
  std::string text;
  std::optional<std::string> who{};
  std::optional<StanceTone> tone{};
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardStance& a, const BoardStance& b);
};

struct BoardFocus {
  UUID id;
  std::string focus;
  std::vector<BoardStance> stances{};
  std::optional<std::string> resolution{};
  std::optional<bool> resolved{};  // true settled, false open, absent not stated
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardFocus& a, const BoardFocus& b);
};

struct PerspectivesBlock {
  UUID id;
  std::vector<BoardFocus> items{};
  friend bool operator==(const PerspectivesBlock&, const PerspectivesBlock&) = default;
};

template <>
struct JsonCoding<BoardStance> {
  static void encode(JsonWriter& out, const BoardStance& value);
  static BoardStance decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardFocus> {
  static void encode(JsonWriter& out, const BoardFocus& value);
  static BoardFocus decode(const JsonReader& in);
};
template <>
struct JsonCoding<PerspectivesBlock> {
  static void encodeMembers(JsonObjectWriter& out, const PerspectivesBlock& value);
  static void encode(JsonWriter& out, const PerspectivesBlock& value);
  static PerspectivesBlock decode(const JsonReader& in);
};

}  // namespace vorn
