/*
 * Compares the board's head and maps it to JSON and back, with encode and decode using the same
 * keys so that a written head can be read again.
 */
#include "Models/Board/Blocks/HeroBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// The three text members use canonicallyEqual, which a defaulted == would bypass; metrics with no
// value and metrics with an empty list stay unequal.
bool operator==(const HeroBlock& a, const HeroBlock& b) {
  return a.id == b.id && canonicallyEqual(a.headline, b.headline) && canonicallyEqual(a.overview, b.overview) &&
         canonicallyEqual(a.emphasis, b.emphasis) && a.metrics == b.metrics;
}

void JsonCoding<HeroBlock>::encodeMembers(JsonObjectWriter& o, const HeroBlock& b) {
  o.field("id", b.id);
  o.field("headline", b.headline);
  o.field("overview", b.overview);
  o.field("emphasis", b.emphasis);
  o.field("metrics", b.metrics);
}

void JsonCoding<HeroBlock>::encode(JsonWriter& out, const HeroBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

// Only `metrics` may be missing: a head with nothing in bold still needs "emphasis" as an empty
// array.
HeroBlock JsonCoding<HeroBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return HeroBlock{
      .id = o.required<UUID>("id"),
      .headline = o.required<std::string>("headline"),
      .overview = o.required<std::string>("overview"),
      .emphasis = o.required<std::vector<std::string>>("emphasis"),
      .metrics = o.optional<std::vector<BoardMetric>>("metrics"),
  };
}

}  // namespace vorn
