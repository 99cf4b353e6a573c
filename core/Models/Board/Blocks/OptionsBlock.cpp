/*
 * Compares option tables and converts them to and from JSON. The block's coding hands its options
 * to JsonCoding<BoardOption>, and its == likewise relies on the one for BoardOption.
 */
#include "Models/Board/Blocks/OptionsBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// `cells` is compared in order, since a cell's position is what ties it to its dimension; only the
// name needs canonicallyEqual here.
bool operator==(const BoardOption& a, const BoardOption& b) {
  return a.id == b.id && canonicallyEqual(a.name, b.name) && a.cells == b.cells && a.pick == b.pick && a.evidence == b.evidence;
}

bool operator==(const OptionsBlock& a, const OptionsBlock& b) {
  return a.id == b.id && canonicallyEqual(a.title, b.title) && canonicallyEqual(a.dims, b.dims) && a.options == b.options;
}

void JsonCoding<BoardOption>::encode(JsonWriter& out, const BoardOption& p) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", p.id);
    o.field("name", p.name);
    o.field("cells", p.cells);
    o.field("pick", p.pick);
    o.field("evidence", p.evidence);
  });
}

// The cells are taken as they come, with no check against the block's dims: with three dims and
// two cells, the option has nothing at index 2, so code that walks the dims must check the index
// against `cells` too.
BoardOption JsonCoding<BoardOption>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardOption{
      .id = o.required<UUID>("id"),
      .name = o.required<std::string>("name"),
      .cells = o.required<std::vector<BoardCell>>("cells"),
      .pick = o.required<bool>("pick"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

// Reordering these calls changes the order of the keys written, not what decode accepts, because
// it looks members up by name.
void JsonCoding<OptionsBlock>::encodeMembers(JsonObjectWriter& o, const OptionsBlock& b) {
  o.field("id", b.id);
  o.field("title", b.title);
  o.field("dims", b.dims);
  o.field("options", b.options);
}

void JsonCoding<OptionsBlock>::encode(JsonWriter& out, const OptionsBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

OptionsBlock JsonCoding<OptionsBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return OptionsBlock{
      .id = o.required<UUID>("id"),
      .title = o.optional<std::string>("title"),
      .dims = o.required<std::vector<std::string>>("dims"),
      .options = o.required<std::vector<BoardOption>>("options"),
  };
}

}  // namespace vorn
