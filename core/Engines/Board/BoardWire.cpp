/*
 * Reads the JSON of a board reply into the BoardWire structs through one JsonCoding specialisation
 * per type. Control starts at decode(), goes to Root and its list of envelopes, and each Envelope
 * uses its "type" to choose a payload reader from kKinds; payloads then read their nested items
 * the same way. The specialisations stand leaf first, because each must be declared before a use
 * that would instantiate it. No state is shared, and a failure at any depth leaves as an
 * exception, so no partly read board is returned.
 */
#include "Engines/Board/BoardWire.hpp"

#include <array>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

namespace W = BoardWire;

// Each type reads the keys of its own table, in table order; nothing else of the object.
// Only read here: no writer, and no specialisation outside this file.

template <>
struct JsonCoding<W::Metric> {
  // Members of a braced list are evaluated from left to right, so keys are read in the order
  // written. If both "value" and "label" are missing, "value" is the one reported.
  static W::Metric decode(const JsonReader& in) {
    const auto o = in.object();
    return {.value = o.required<std::string>("value"),
            .label = o.required<std::string>("label"),
            .unit = o.optional<std::string>("unit"),
            .delta = o.optional<std::string>("delta"),
            .direction = o.optional<std::string>("direction")};
  }
};

// The figures are strings, so "from": "72%" reads while a bare 72 is refused.
template <>
struct JsonCoding<W::Comparison> {
  static W::Comparison decode(const JsonReader& in) {
    const auto o = in.object();
    return {.label = o.required<std::string>("label"),
            .from = o.required<std::string>("from"),
            .to = o.required<std::string>("to"),
            .unit = o.optional<std::string>("unit"),
            .delta = o.optional<std::string>("delta"),
            .direction = o.optional<std::string>("direction")};
  }
};

// Serves three lists: takeaways, decisions and questions. The prompt shows "emphases" only for
// takeaways, but it is read for the other two as well.
template <>
struct JsonCoding<W::Text> {
  static W::Text decode(const JsonReader& in) {
    const auto o = in.object();
    return {.text = o.required<std::string>("text"),
            .emphases = o.optional<W::Texts>("emphases"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// Differs from Text by its optional lead-in "label"; here a missing label is normal, whereas in a
// metric it is an error.
template <>
struct JsonCoding<W::Point> {
  static W::Point decode(const JsonReader& in) {
    const auto o = in.object();
    return {.label = o.optional<std::string>("label"),
            .text = o.required<std::string>("text"),
            .emphases = o.optional<W::Texts>("emphases"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// Only the two texts are read: a "unit" or "delta" written into a highlight is ignored as an
// unknown key.
template <>
struct JsonCoding<W::Highlight> {
  static W::Highlight decode(const JsonReader& in) {
    const auto o = in.object();
    return {.value = o.required<std::string>("value"), .label = o.required<std::string>("label")};
  }
};

// "points" must be present, but an empty array reads without error; such a card is dropped only
// when the board is built.
template <>
struct JsonCoding<W::Topic> {
  static W::Topic decode(const JsonReader& in) {
    const auto o = in.object();
    return {.title = o.required<std::string>("title"),
            .points = o.required<std::vector<W::Point>>("points"),
            .icon = o.optional<std::string>("icon"),
            .tone = o.optional<std::string>("tone"),
            .badge = o.optional<std::string>("badge"),
            .metric = o.optional<W::Highlight>("metric")};
  }
};

// An odd "state" is harmless at this stage because it is plain text, but "mile": "true" in quotes
// is a type error that rejects the reply.
template <>
struct JsonCoding<W::Milestone> {
  static W::Milestone decode(const JsonReader& in) {
    const auto o = in.object();
    return {.date = o.required<std::string>("date"),
            .title = o.required<std::string>("title"),
            .state = o.optional<std::string>("state"),
            .stateLabel = o.optional<std::string>("stateLabel"),
            .owner = o.optional<std::string>("owner"),
            .mile = o.optional<bool>("mile"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// A missing "done" stays absent here; the default of false is applied during materialisation.
template <>
struct JsonCoding<W::Action> {
  static W::Action decode(const JsonReader& in) {
    const auto o = in.object();
    return {.text = o.required<std::string>("text"),
            .assignee = o.optional<std::string>("assignee"),
            .due = o.optional<std::string>("due"),
            .done = o.optional<bool>("done"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// The speaker is taken as written, placeholders included; they are filtered out later.
template <>
struct JsonCoding<W::Stance> {
  static W::Stance decode(const JsonReader& in) {
    const auto o = in.object();
    return {.text = o.required<std::string>("text"),
            .who = o.optional<std::string>("who"),
            .tone = o.optional<std::string>("tone"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// "resolved" is independent of "resolution": either may appear without the other.
template <>
struct JsonCoding<W::Focus> {
  static W::Focus decode(const JsonReader& in) {
    const auto o = in.object();
    return {.focus = o.required<std::string>("focus"),
            .stances = o.required<std::vector<W::Stance>>("stances"),
            .resolution = o.optional<std::string>("resolution"),
            .resolved = o.optional<bool>("resolved"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

template <>
struct JsonCoding<W::Cell> {
  static W::Cell decode(const JsonReader& in) {
    const auto o = in.object();
    return {.text = o.required<std::string>("text"), .tone = o.optional<std::string>("tone")};
  }
};

// "cells" is required even though its entries may be few or none; "pick" may be missing when
// nothing has been chosen.
template <>
struct JsonCoding<W::Option> {
  static W::Option decode(const JsonReader& in) {
    const auto o = in.object();
    return {.name = o.required<std::string>("name"),
            .cells = o.required<std::vector<W::Cell>>("cells"),
            .pick = o.optional<bool>("pick"),
            .ref = o.optional<std::int64_t>("ref")};
  }
};

// The key is "emphasis" here but "emphases" in the other types. A hero that uses the plural form
// still reads, and its keywords are lost without an error.
template <>
struct JsonCoding<W::Hero> {
  static W::Hero decode(const JsonReader& in) {
    const auto o = in.object();
    return {.headline = o.required<std::string>("headline"),
            .overview = o.required<std::string>("overview"),
            .emphasis = o.optional<W::Texts>("emphasis"),
            .metrics = o.optional<std::vector<W::Metric>>("metrics")};
  }
};

// Nothing is required, so {"type":"insights"} reads with both lists absent, and the block is
// dropped later.
template <>
struct JsonCoding<W::Insights> {
  static W::Insights decode(const JsonReader& in) {
    const auto o = in.object();
    return {.takeaways = o.optional<std::vector<W::Text>>("takeaways"),
            .comparisons = o.optional<std::vector<W::Comparison>>("comparisons")};
  }
};

template <>
struct JsonCoding<W::Topics> {
  static W::Topics decode(const JsonReader& in) {
    return {.items = in.object().required<std::vector<W::Topic>>("items")};
  }
};

template <>
struct JsonCoding<W::Timeline> {
  static W::Timeline decode(const JsonReader& in) {
    return {.items = in.object().required<std::vector<W::Milestone>>("items")};
  }
};

// All three lists may be missing; an empty one is kept as present and empty, and materialisation
// treats both alike.
template <>
struct JsonCoding<W::Followups> {
  static W::Followups decode(const JsonReader& in) {
    const auto o = in.object();
    return {.decisions = o.optional<std::vector<W::Text>>("decisions"),
            .actions = o.optional<std::vector<W::Action>>("actions"),
            .questions = o.optional<std::vector<W::Text>>("questions")};
  }
};

template <>
struct JsonCoding<W::Perspectives> {
  static W::Perspectives decode(const JsonReader& in) {
    return {.items = in.object().required<std::vector<W::Focus>>("items")};
  }
};

// "dims" and "options" are both required, so a comparison table without its dimensions rejects the
// reply instead of losing just this block.
template <>
struct JsonCoding<W::Options> {
  static W::Options decode(const JsonReader& in) {
    const auto o = in.object();
    return {.title = o.optional<std::string>("title"),
            .dims = o.required<W::Texts>("dims"),
            .options = o.required<std::vector<W::Option>>("options")};
  }
};

namespace {

// Wraps the concrete payload in the Element variant. This gives the seven readers one signature,
// so that they fit in a single table of function pointers.
template <class Payload>
W::Element payload(const JsonReader& in) {
  return JsonCoding<Payload>::decode(in);
}

// The kinds' names, each with the reading of its payload.
constexpr std::array<std::pair<std::string_view, W::Element (*)(const JsonReader&)>, 7> kKinds{{
    {"hero", &payload<W::Hero>},
    {"insights", &payload<W::Insights>},
    {"topics", &payload<W::Topics>},
    {"timeline", &payload<W::Timeline>},
    {"followups", &payload<W::Followups>},
    {"perspectives", &payload<W::Perspectives>},
    {"options", &payload<W::Options>},
}};

}  // namespace

// Adding a kind takes a payload type, its specialisation above, an entry in kKinds and an
// alternative in Element. Without the table entry, its blocks read as Unknown and vanish from the
// board.
template <>
struct JsonCoding<W::Envelope> {
  static W::Envelope decode(const JsonReader& in) {
    // Only an unfamiliar string is tolerated: a missing, null or non-string "type" is a failure.
    const std::string_view type = in.object().requiredMember("type").stringView();
    for (const auto& [name, read] : kKinds) {
      // The payload reader gets the envelope's own reader, because the fields lie beside "type"
      // and not in a nested object. The match is exact, so "Hero" does not count as "hero".
      if (type == name) return {.element = read(in)};
    }
    // The other keys are not looked at, so wrongly typed fields in a block of an unknown kind
    // cannot fail the reply.
    return {.element = W::Unknown{}};
  }
};

// {} and {"blocks":null} read as no list, while {"blocks":{}} fails because the value is not an
// array.
template <>
struct JsonCoding<W::Root> {
  static W::Root decode(const JsonReader& in) {
    return {.blocks = in.object().optional<std::vector<W::Envelope>>("blocks")};
  }
};

// Defined last, so that the specialisations it sets off are already declared.
W::Root BoardWire::decode(std::string_view json) { return decodeJSON<W::Root>(json); }

}  // namespace vorn
