#pragma once
// The meeting's core conclusions and the figures that moved from one value to another.
// Identified by `id`, which is also the id of the BoardBlock that carries it.
//
// JSON keys in written order: "id", then "takeaways" and "comparisons" only when present.

#include <optional>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct InsightsBlock {
  UUID id;
  std::optional<std::vector<BoardText>> takeaways{};
  std::optional<std::vector<BoardComparison>> comparisons{};
  friend bool operator==(const InsightsBlock&, const InsightsBlock&) = default;
};

template <>
struct JsonCoding<InsightsBlock> {
  static void encodeMembers(JsonObjectWriter& out, const InsightsBlock& value);
  static void encode(JsonWriter& out, const InsightsBlock& value);
  static InsightsBlock decode(const JsonReader& in);
};

}  // namespace vorn
