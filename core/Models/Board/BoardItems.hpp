#pragma once
// The item values the board's blocks share: figures, comparisons, cells, texts and
// points. Plain values with public fields; they check nothing (an empty text is a present
// value, emphases need not occur in the text). Every figure is display text exactly as
// the producer wrote it; nothing parses or reformats it. Equality compares every field,
// texts under Unicode canonical equivalence (as every board value does).
//
// JSON: one object per value with the field names as keys, written in field order,
// optional fields only when present. Reading requires every non-optional key with the
// right type; "emphases" must be there even when empty. Failures throw JSONDecodingError.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardEnums.hpp"
#include "Models/SummaryDoc.hpp"

namespace vorn {

// A headline figure of the hero block.
struct BoardMetric {
  std::string value;
  std::string label;
  std::optional<std::string> unit{};
  std::optional<std::string> delta{};  // sign included
  std::optional<BoardDirection> direction{};
  friend bool operator==(const BoardMetric& a, const BoardMetric& b);
};

// A figure before and after, in the insights block.
struct BoardComparison {
  std::string label;
  std::string from;
  std::string to;
  std::optional<std::string> unit{};
  std::optional<std::string> delta{};
  std::optional<BoardDirection> direction{};
  friend bool operator==(const BoardComparison& a, const BoardComparison& b);
};

// The one highlighted figure of a topic card.
struct BoardHighlight {
  std::string value;
  std::string label;
  friend bool operator==(const BoardHighlight& a, const BoardHighlight& b);
};

// One option's value on one dimension; matched to the dimension by position.
struct BoardCell {
  std::string text;
  std::optional<CellTone> tone{};  // absent: neither for nor against
  friend bool operator==(const BoardCell& a, const BoardCell& b);
};

// A takeaway, decision or question; identified by `id`.
struct BoardText {
  UUID id;
  std::string text;
  std::vector<std::string> emphases{};  // shown emphasised, in order; may be empty
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardText& a, const BoardText& b);
};

// A point of a topic card; identified by `id`.
struct BoardPoint {
  UUID id;
  std::optional<std::string> label{};  // a short lead-in
  std::string text;
  std::vector<std::string> emphases{};
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardPoint& a, const BoardPoint& b);
};

template <>
struct JsonCoding<BoardMetric> {
  static void encode(JsonWriter& out, const BoardMetric& value);
  static BoardMetric decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardComparison> {
  static void encode(JsonWriter& out, const BoardComparison& value);
  static BoardComparison decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardHighlight> {
  static void encode(JsonWriter& out, const BoardHighlight& value);
  static BoardHighlight decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardCell> {
  static void encode(JsonWriter& out, const BoardCell& value);
  static BoardCell decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardText> {
  static void encode(JsonWriter& out, const BoardText& value);
  static BoardText decode(const JsonReader& in);
};
template <>
struct JsonCoding<BoardPoint> {
  static void encode(JsonWriter& out, const BoardPoint& value);
  static BoardPoint decode(const JsonReader& in);
};

}  // namespace vorn
