/*
 * Maps the insights block to JSON and back; equality is defaulted in the header, so only the
 * coding is here.
 */
#include "Models/Board/Blocks/InsightsBlock.hpp"

namespace vorn {

void JsonCoding<InsightsBlock>::encodeMembers(JsonObjectWriter& o, const InsightsBlock& b) {
  o.field("id", b.id);
  o.field("takeaways", b.takeaways);
  o.field("comparisons", b.comparisons);
}

void JsonCoding<InsightsBlock>::encode(JsonWriter& out, const InsightsBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

// A missing list stays without a value instead of becoming an empty one, so the defaulted == still
// tells the two apart after a round trip.
InsightsBlock JsonCoding<InsightsBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return InsightsBlock{
      .id = o.required<UUID>("id"),
      .takeaways = o.optional<std::vector<BoardText>>("takeaways"),
      .comparisons = o.optional<std::vector<BoardComparison>>("comparisons"),
  };
}

}  // namespace vorn
