#pragma once
// What a meeting leaves behind: decisions, actions and open questions, each list a
// sub-block of its own (absent: no such sub-block; empty is a different value).
// A BoardAction lives only on the board; nothing converts it to or from an ActionItem.
//
// JSON keys in written order: block "id", then "decisions", "actions", "questions" only
// when present; action "id", "text", "assignee" and "due" when present, "done" (always,
// required), "evidence" when present.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct BoardAction {
  UUID id;
  std::string text;
  std::optional<std::string> assignee{};
  std::optional<std::string> due{};  // free text as spoken; never parsed
  bool done = false;
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardAction& a, const BoardAction& b);
};

struct FollowupsBlock {
  UUID id;
  std::optional<std::vector<BoardText>> decisions{};
  std::optional<std::vector<BoardAction>> actions{};
  std::optional<std::vector<BoardText>> questions{};
  friend bool operator==(const FollowupsBlock&, const FollowupsBlock&) = default;
};

template <>
struct JsonCoding<BoardAction> {
  static void encode(JsonWriter& out, const BoardAction& value);
  static BoardAction decode(const JsonReader& in);
};
template <>
struct JsonCoding<FollowupsBlock> {
  static void encodeMembers(JsonObjectWriter& out, const FollowupsBlock& value);
  static void encode(JsonWriter& out, const FollowupsBlock& value);
  static FollowupsBlock decode(const JsonReader& in);
};

}  // namespace vorn
