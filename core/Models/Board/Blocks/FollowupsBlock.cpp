/*
 * Compares follow-up records and turns them into JSON and back. A block passes its lists to the
 * JSON layer, which handles each action through JsonCoding<BoardAction>; decoding takes the same
 * route in reverse and fills the structs key by key.
 */
#include "Models/Board/Blocks/FollowupsBlock.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// Texts go through canonicallyEqual rather than std::string's ==. The defaulted == of
// FollowupsBlock uses this operator on its actions position by position, so the same actions in
// another order make unequal blocks.
bool operator==(const BoardAction& a, const BoardAction& b) {
  return a.id == b.id && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.assignee, b.assignee) && canonicallyEqual(a.due, b.due) &&
         a.done == b.done && a.evidence == b.evidence;
}

void JsonCoding<BoardAction>::encode(JsonWriter& out, const BoardAction& a) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", a.id);
    o.field("text", a.text);
    o.field("assignee", a.assignee);
    o.field("due", a.due);
    o.field("done", a.done);
    o.field("evidence", a.evidence);
  });
}

// The struct defaults `done` to false, but the key is required here, so leaving it out is not read
// as "not done".
BoardAction JsonCoding<BoardAction>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardAction{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .assignee = o.optional<std::string>("assignee"),
      .due = o.optional<std::string>("due"),
      .done = o.required<bool>("done"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

// Adds the members to an object the caller has already opened; encode is the variant that opens
// one itself.
void JsonCoding<FollowupsBlock>::encodeMembers(JsonObjectWriter& o, const FollowupsBlock& b) {
  o.field("id", b.id);
  o.field("decisions", b.decisions);
  o.field("actions", b.actions);
  o.field("questions", b.questions);
}

void JsonCoding<FollowupsBlock>::encode(JsonWriter& out, const FollowupsBlock& b) {
  out.writeObject([&](JsonObjectWriter& o) { encodeMembers(o, b); });
}

FollowupsBlock JsonCoding<FollowupsBlock>::decode(const JsonReader& in) {
  const auto o = in.object();
  return FollowupsBlock{
      .id = o.required<UUID>("id"),
      .decisions = o.optional<std::vector<BoardText>>("decisions"),
      .actions = o.optional<std::vector<BoardAction>>("actions"),
      .questions = o.optional<std::vector<BoardText>>("questions"),
  };
}

}  // namespace vorn
