#pragma once
// The board's head: the meeting's one-line conclusion, a short overview of its results,
// the overview's words shown in bold and, optionally, its key figures. Identified by `id`,
// which is also the id of the BoardBlock that carries it.
//
// JSON keys in written order: "id", "headline", "overview", "emphasis" (singular, always
// written, required when read), "metrics" (only when present).

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct HeroBlock {
  UUID id;
  std::string headline;
  std::string overview;
  std::vector<std::string> emphasis{};  // empty when nothing is bold; never absent
  std::optional<std::vector<BoardMetric>> metrics{};  // absent differs from empty
  friend bool operator==(const HeroBlock& a, const HeroBlock& b);
};

template <>
struct JsonCoding<HeroBlock> {
  static void encodeMembers(JsonObjectWriter& out, const HeroBlock& value);
  static void encode(JsonWriter& out, const HeroBlock& value);
  static HeroBlock decode(const JsonReader& in);
};

}  // namespace vorn
