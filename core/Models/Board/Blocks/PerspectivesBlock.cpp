/*
 * Compares and codes a three-level tree: a block holds focuses, and each focus holds stances.
 * Coding a block descends through JsonCoding<BoardFocus> to JsonCoding<BoardStance>, and comparing
 * one descends through the matching == operators. A member added at either inner level therefore
 * has to be added to its ==, encode and decode.
 */
#include "Models/Board/Blocks/PerspectivesBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// Written out because `text` and `who` need canonicallyEqual; `tone` is an optional, so a stance
// without a tone differs from one with any tone.
bool operator==(const BoardStance& a, const BoardStance& b) {
  return a.id == b.id && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.who, b.who) && a.tone == b.tone && a.evidence == b.evidence;
}

// `resolved` has three values, and an absent one is not equal to false. The stances are compared
// in order through the operator above.
bool operator==(const BoardFocus& a, const BoardFocus& b) {
  return a.id == b.id && canonicallyEqual(a.focus, b.focus) && a.stances == b.stances && canonicallyEqual(a.resolution, b.resolution) &&
         a.resolved == b.resolved && a.evidence == b.evidence;
}

void JsonCoding<BoardStance>::encode(JsonWriter& out, const BoardStance& s) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", s.id);
    o.field("text", s.text);
    o.field("who", s.who);
    o.field("tone", s.tone);
    o.field("evidence", s.evidence);
  });
}

BoardStance JsonCoding<BoardStance>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardStance{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .who = o.optional<std::string>("who"),
      .tone = o.optional<StanceTone>("tone"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<BoardFocus>::encode(JsonWriter& out, const BoardFocus& f) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", f.id);
    o.field("focus", f.focus);
    o.field("stances", f.stances);
    o.field("resolution", f.resolution);
    o.field("resolved", f.resolved);
    o.field("evidence", f.evidence);
  });
}

// "stances" must be there even when empty, while a missing "resolved" stays absent rather than
// turning into false, which would change "not stated" to "open".
BoardFocus JsonCoding<BoardFocus>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardFocus{
      .id = o.required<UUID>("id"),
      .focus = o.required<std::string>("focus"),
      .stances = o.required<std::vector<BoardStance>>("stances"),
      .resolution = o.optional<std::string>("resolution"),
      .resolved = o.optional<bool>("resolved"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<PerspectivesBlock>::encodeMembers(JsonObjectWriter& o, const PerspectivesBlock& b) {
  o.field("id", b.id);
  o.field("items", b.items);
}

void JsonCoding<PerspectivesBlock>::encode(JsonWriter& out, const PerspectivesBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

// A block without focuses needs an empty "items" array, as the key itself is required.
PerspectivesBlock JsonCoding<PerspectivesBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return PerspectivesBlock{.id = o.required<UUID>("id"), .items = o.required<std::vector<BoardFocus>>("items")};
}

}  // namespace vorn
