/*
 * Gives blocks of every kind one way to be identified, written and read, by dispatching on the
 * variant they carry. Writing puts the kind first and lets the carried type add its members to the
 * same object; reading takes the kind and hands the whole object to that type's decoder. A new
 * kind needs an entry at the same position in Kind, Value and the raw texts, and a case in decode.
 */
#include "Models/Board/BoardBlock.hpp"

namespace vorn {

const UUID& BoardBlock::id() const {
  // The explicit return type matters: without it the lambda would return a copy, and id() would
  // refer to a dead temporary. The reference lasts only as long as the carried value.
  return std::visit([](const auto& block) -> const UUID& { return block.id; }, value_);
}

std::optional<BoardBlock::Band> BoardBlock::bandFromRawValue(int raw) {
  // Checked before the cast, because casting 3, for example, would give a Band without a named
  // case.
  if (raw < 0 || raw > 2) return std::nullopt;
  return static_cast<Band>(raw);
}

void JsonCoding<BoardBlock>::encode(JsonWriter& out, const BoardBlock& block) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("type", block.kind());
    // decay_t strips the const and the reference, since JsonCoding is specialised for the plain
    // block types.
    std::visit([&](const auto& carried) { JsonCoding<std::decay_t<decltype(carried)>>::encodeMembers(o, carried); },
               block.value());
  });
}

BoardBlock JsonCoding<BoardBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The carried value reads the same object and ignores "type" like any other key.
  switch (o.required<BoardBlock::Kind>("type")) {
    case BoardBlock::Kind::hero: return JsonCoding<HeroBlock>::decode(in);
    case BoardBlock::Kind::insights: return JsonCoding<InsightsBlock>::decode(in);
    case BoardBlock::Kind::topics: return JsonCoding<TopicsBlock>::decode(in);
    case BoardBlock::Kind::timeline: return JsonCoding<TimelineBlock>::decode(in);
    case BoardBlock::Kind::followups: return JsonCoding<FollowupsBlock>::decode(in);
    case BoardBlock::Kind::perspectives: return JsonCoding<PerspectivesBlock>::decode(in);
    case BoardBlock::Kind::options: return JsonCoding<OptionsBlock>::decode(in);
  }
  in.fail("Unknown block kind.");
}

}  // namespace vorn
