/*
 * Compares topic cards and moves them, and the block that holds them, to and from JSON. Nested
 * values such as points, icon and metric are coded through their own types, so a card is
 * unreadable as soon as one required part of it is. The block's members are written by a function
 * of their own, which lets BoardBlock put them beside its "type" key.
 */
#include "Models/Board/Blocks/TopicsBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

bool operator==(const BoardTopic& a, const BoardTopic& b) {
  // Title and badge compare as Unicode text, the rest by their types' own ==. The id counts too,
  // so two cards that show the same content under different ids are not equal.
  return a.id == b.id && canonicallyEqual(a.title, b.title) && a.points == b.points && a.icon == b.icon && a.tone == b.tone &&
         canonicallyEqual(a.badge, b.badge) && a.metric == b.metric;
}

void JsonCoding<BoardTopic>::encode(JsonWriter& out, const BoardTopic& t) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", t.id);
    o.field("title", t.title);
    o.field("points", t.points);
    o.field("icon", t.icon);
    o.field("tone", t.tone);
    o.field("badge", t.badge);
    o.field("metric", t.metric);
  });
}

BoardTopic JsonCoding<BoardTopic>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardTopic{
      .id = o.required<UUID>("id"),
      .title = o.required<std::string>("title"),
      .points = o.required<std::vector<BoardPoint>>("points"),
      .icon = o.optional<BoardIcon>("icon"),
      .tone = o.optional<BoardTone>("tone"),
      .badge = o.optional<std::string>("badge"),
      .metric = o.optional<BoardHighlight>("metric"),
  };
}

// Adds to an object the caller has already opened and opens none itself; otherwise the block would
// end up nested inside its BoardBlock.
void JsonCoding<TopicsBlock>::encodeMembers(JsonObjectWriter& o, const TopicsBlock& b) {
  o.field("id", b.id);
  o.field("items", b.items);
}

void JsonCoding<TopicsBlock>::encode(JsonWriter& out, const TopicsBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

TopicsBlock JsonCoding<TopicsBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return TopicsBlock{.id = o.required<UUID>("id"), .items = o.required<std::vector<BoardTopic>>("items")};
}

}  // namespace vorn
