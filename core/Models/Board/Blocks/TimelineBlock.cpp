/*
 * Compares timeline milestones and converts them and their block to and from JSON. The block only
 * carries an id and a list, so nearly all the work lies in the milestone's operator and coding,
 * which the block's coding reaches through its items.
 */
#include "Models/Board/Blocks/TimelineBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// `state` and `stateLabel` are compared separately, so two milestones in the same state but with
// different labels are unequal. A new member must be added here by hand, or differences in it go
// unnoticed.
bool operator==(const BoardMilestone& a, const BoardMilestone& b) {
  return a.id == b.id && canonicallyEqual(a.date, b.date) && canonicallyEqual(a.title, b.title) && a.state == b.state &&
         canonicallyEqual(a.stateLabel, b.stateLabel) && canonicallyEqual(a.owner, b.owner) && a.mile == b.mile && a.evidence == b.evidence;
}

void JsonCoding<BoardMilestone>::encode(JsonWriter& out, const BoardMilestone& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", m.id);
    o.field("date", m.date);
    o.field("title", m.title);
    o.field("state", m.state);
    o.field("stateLabel", m.stateLabel);
    o.field("owner", m.owner);
    o.field("mile", m.mile);
    o.field("evidence", m.evidence);
  });
}

// `date` is read as plain text and is not parsed or checked, so code that needs a calendar date
// cannot count on its form.
BoardMilestone JsonCoding<BoardMilestone>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardMilestone{
      .id = o.required<UUID>("id"),
      .date = o.required<std::string>("date"),
      .title = o.required<std::string>("title"),
      .state = o.required<TimelineState>("state"),
      .stateLabel = o.optional<std::string>("stateLabel"),
      .owner = o.optional<std::string>("owner"),
      .mile = o.required<bool>("mile"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<TimelineBlock>::encodeMembers(JsonObjectWriter& o, const TimelineBlock& b) {
  o.field("id", b.id);
  o.field("items", b.items);
}

void JsonCoding<TimelineBlock>::encode(JsonWriter& out, const TimelineBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

// The items keep the order of the JSON array; nothing here sorts them by date.
TimelineBlock JsonCoding<TimelineBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return TimelineBlock{.id = o.required<UUID>("id"), .items = o.required<std::vector<BoardMilestone>>("items")};
}

}  // namespace vorn
