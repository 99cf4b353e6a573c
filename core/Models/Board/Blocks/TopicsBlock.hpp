#pragma once
// Topic cards: each names one topic of the meeting and lists its points, with an
// optional icon, colour, status badge and highlighted figure. Identified by `id`.
//
// JSON keys in written order: block "id", "items" (always, required); card "id", "title",
// "points" (always, required), then "icon", "tone", "badge", "metric" only when present.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct BoardTopic {
  UUID id;
  std::string title;
  std::vector<BoardPoint> points{};
  std::optional<BoardIcon> icon{};
  std::optional<BoardTone> tone{};
  std::optional<std::string> badge{};
  std::optional<BoardHighlight> metric{};
  friend bool operator==(const BoardTopic& a, const BoardTopic& b);
};

struct TopicsBlock {
  UUID id;
  std::vector<BoardTopic> items{};
  friend bool operator==(const TopicsBlock&, const TopicsBlock&) = default;
};

template <>
struct JsonCoding<BoardTopic> {
  static void encode(JsonWriter& out, const BoardTopic& value);
  static BoardTopic decode(const JsonReader& in);
};
template <>
struct JsonCoding<TopicsBlock> {
  static void encodeMembers(JsonObjectWriter& out, const TopicsBlock& value);
  static void encode(JsonWriter& out, const TopicsBlock& value);
  static TopicsBlock decode(const JsonReader& in);
};

}  // namespace vorn
