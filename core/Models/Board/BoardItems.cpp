#include "Models/Board/BoardItems.hpp"

namespace vorn {

void JsonCoding<BoardMetric>::encode(JsonWriter& out, const BoardMetric& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("value", m.value);
    o.field("label", m.label);
    o.field("unit", m.unit);
    o.field("delta", m.delta);
    o.field("direction", m.direction);
  });
}

BoardMetric JsonCoding<BoardMetric>::decode(const JsonReader& in) {
  const auto o = in.object();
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
    o.field("unit", c.unit);
    o.field("delta", c.delta);
    o.field("direction", c.direction);
  });
}

BoardComparison JsonCoding<BoardComparison>::decode(const JsonReader& in) {
  const auto o = in.object();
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
  return BoardCell{.text = o.required<std::string>("text"), .tone = o.optional<CellTone>("tone")};
}

void JsonCoding<BoardText>::encode(JsonWriter& out, const BoardText& t) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", t.id);
    o.field("text", t.text);
    o.field("emphases", t.emphases);
    o.field("evidence", t.evidence);
  });
}

BoardText JsonCoding<BoardText>::decode(const JsonReader& in) {
  const auto o = in.object();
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
    o.field("label", p.label);
    o.field("text", p.text);
    o.field("emphases", p.emphases);
    o.field("evidence", p.evidence);
  });
}

BoardPoint JsonCoding<BoardPoint>::decode(const JsonReader& in) {
  const auto o = in.object();
  return BoardPoint{
      .id = o.required<UUID>("id"),
      .label = o.optional<std::string>("label"),
      .text = o.required<std::string>("text"),
      .emphases = o.required<std::vector<std::string>>("emphases"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

}  // namespace vorn
