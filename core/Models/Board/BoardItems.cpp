/*
 * Compares the small values that blocks are built from and converts them to and from JSON. Each
 * encode opens one object and writes its fields in a fixed order, and the matching decode reads
 * the same keys back, so a key renamed on one side must be renamed on the other. Evidence is left
 * to its own type for both comparison and coding. Block coders reach these functions through the
 * type of a field, as the topic card does for its points and metric.
 */
#include "Models/Board/BoardItems.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// Texts compare under canonical equivalence, so a text written in another Unicode
// normalisation form is not a change.
bool operator==(const BoardMetric& a, const BoardMetric& b) {
  // Figures compare as text, never as numbers: "12" and "12.0" differ. For unit and delta, absent
  // and empty differ as well, because the optional overload compares presence before content.
  return canonicallyEqual(a.value, b.value) && canonicallyEqual(a.label, b.label) && canonicallyEqual(a.unit, b.unit) && canonicallyEqual(a.delta, b.delta) &&
         a.direction == b.direction;
}

bool operator==(const BoardComparison& a, const BoardComparison& b) {
  // The two figures are compared each in its own place, so a comparison with from and to swapped
  // is a different one.
  return canonicallyEqual(a.label, b.label) && canonicallyEqual(a.from, b.from) && canonicallyEqual(a.to, b.to) && canonicallyEqual(a.unit, b.unit) &&
         canonicallyEqual(a.delta, b.delta) && a.direction == b.direction;
}

bool operator==(const BoardHighlight& a, const BoardHighlight& b) {
  return canonicallyEqual(a.value, b.value) && canonicallyEqual(a.label, b.label);
}

// A missing tone equals only another missing tone; it matches neither good nor bad.
bool operator==(const BoardCell& a, const BoardCell& b) { return canonicallyEqual(a.text, b.text) && a.tone == b.tone; }

bool operator==(const BoardText& a, const BoardText& b) {
  // Emphases must agree in number and order: {"a", "b"} is not equal to {"b", "a"}.
  return a.id == b.id && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.emphases, b.emphases) && a.evidence == b.evidence;
}

bool operator==(const BoardPoint& a, const BoardPoint& b) {
  // A point without a label differs from one whose label is an empty text, although both would
  // read much the same.
  return a.id == b.id && canonicallyEqual(a.label, b.label) && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.emphases, b.emphases) &&
         a.evidence == b.evidence;
}

void JsonCoding<BoardMetric>::encode(JsonWriter& out, const BoardMetric& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("value", m.value);
    o.field("label", m.label);
    // Optional fields are passed on without a test here; leaving out the absent ones is the work
    // of field().
    o.field("unit", m.unit);
    o.field("delta", m.delta);
    o.field("direction", m.direction);
  });
}

BoardMetric JsonCoding<BoardMetric>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Designated initialisers must follow the order of the struct's fields, and they are evaluated
  // in that order. If both "value" and "label" are missing, the failure is therefore raised for
  // "value".
  return BoardMetric{
      .value = o.required<std::string>("value"),
      .label = o.required<std::string>("label"),
      .unit = o.optional<std::string>("unit"),
      .delta = o.optional<std::string>("delta"),
      .direction = o.optional<BoardDirection>("direction"),
  };
}

void JsonCoding<BoardComparison>::encode(JsonWriter& out, const BoardComparison& c) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("label", c.label);
    o.field("from", c.from);
    o.field("to", c.to);
    // From here on the fields are optional; the label and both figures above are always written,
    // because decode requires them.
    o.field("unit", c.unit);
    o.field("delta", c.delta);
    o.field("direction", c.direction);
  });
}

BoardComparison JsonCoding<BoardComparison>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Nothing ties the figures together: a delta or direction that contradicts from and to is read
  // as it stands.
  return BoardComparison{
      .label = o.required<std::string>("label"),
      .from = o.required<std::string>("from"),
      .to = o.required<std::string>("to"),
      .unit = o.optional<std::string>("unit"),
      .delta = o.optional<std::string>("delta"),
      .direction = o.optional<BoardDirection>("direction"),
  };
}

void JsonCoding<BoardHighlight>::encode(JsonWriter& out, const BoardHighlight& h) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("value", h.value);
    o.field("label", h.label);
  });
}

BoardHighlight JsonCoding<BoardHighlight>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Both texts are required, so a highlight is read whole or not at all; a card without one omits
  // its "metric" key instead.
  return BoardHighlight{.value = o.required<std::string>("value"), .label = o.required<std::string>("label")};
}

void JsonCoding<BoardCell>::encode(JsonWriter& out, const BoardCell& c) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("text", c.text);
    o.field("tone", c.tone);
  });
}

BoardCell JsonCoding<BoardCell>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The cell holds no reference to its dimension, so its place in the surrounding array carries
  // meaning and must survive any rewrite of the list.
  return BoardCell{.text = o.required<std::string>("text"), .tone = o.optional<CellTone>("tone")};
}

void JsonCoding<BoardText>::encode(JsonWriter& out, const BoardText& t) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", t.id);
    o.field("text", t.text);
    // Written for an empty list too, since decode treats a missing "emphases" as a failure.
    o.field("emphases", t.emphases);
    o.field("evidence", t.evidence);
  });
}

BoardText JsonCoding<BoardText>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The id is taken from the document, not generated, so a text keeps its identity, and its
  // equality, across storing and loading.
  return BoardText{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .emphases = o.required<std::vector<std::string>>("emphases"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<BoardPoint>::encode(JsonWriter& out, const BoardPoint& p) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", p.id);
    // Unlike a BoardText, a point may carry a label; when present it is written between the id and
    // the text.
    o.field("label", p.label);
    o.field("text", p.text);
    o.field("emphases", p.emphases);
    o.field("evidence", p.evidence);
  });
}

BoardPoint JsonCoding<BoardPoint>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Only label and evidence may be missing. A point without a label stays without one rather than
  // getting an empty text, which keeps a written and reread point equal to its source.
  return BoardPoint{
      .id = o.required<UUID>("id"),
      .label = o.optional<std::string>("label"),
      .text = o.required<std::string>("text"),
      .emphases = o.required<std::vector<std::string>>("emphases"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

}  // namespace vorn
