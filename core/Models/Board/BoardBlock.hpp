#pragma once
// One block of the summary board: exactly one of seven kinds, each carrying the block
// value of its own type. The block has no field of its own; its kind, band and identity
// follow from the case and the carried value.
//
// JSON: one flat object, "type" (the kind's raw text) written first, beside the carried
// value's own keys; nothing is nested. Reading requires "type" as one of the seven raw
// texts exactly and then reads the carried value of that kind from the same object; any
// failure throws JSONDecodingError (a block is never skipped or given a default kind).

#include <array>
#include <optional>
#include <string_view>
#include <variant>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Models/Board/Blocks/FollowupsBlock.hpp"
#include "Models/Board/Blocks/HeroBlock.hpp"
#include "Models/Board/Blocks/InsightsBlock.hpp"
#include "Models/Board/Blocks/OptionsBlock.hpp"
#include "Models/Board/Blocks/PerspectivesBlock.hpp"
#include "Models/Board/Blocks/TimelineBlock.hpp"
#include "Models/Board/Blocks/TopicsBlock.hpp"

namespace vorn {

class BoardBlock {
 public:
  // The seven kinds, in declaration order; raw texts are the case names.
  enum class Kind { hero, insights, topics, timeline, followups, perspectives, options };
  // Layout bands; raw values 0, 1, 2. Never stored: always derived from the kind.
  enum class Band { head = 0, body = 1, action = 2 };

  // The variant's alternatives are in Kind order, so index() is the kind.
  using Value = std::variant<HeroBlock, InsightsBlock, TopicsBlock, TimelineBlock, FollowupsBlock,
                             PerspectivesBlock, OptionsBlock>;

  BoardBlock(HeroBlock block) : value_(std::move(block)) {}
  BoardBlock(InsightsBlock block) : value_(std::move(block)) {}
  BoardBlock(TopicsBlock block) : value_(std::move(block)) {}
  BoardBlock(TimelineBlock block) : value_(std::move(block)) {}
  BoardBlock(FollowupsBlock block) : value_(std::move(block)) {}
  BoardBlock(PerspectivesBlock block) : value_(std::move(block)) {}
  BoardBlock(OptionsBlock block) : value_(std::move(block)) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  Band band() const { return bandOf(kind()); }
  // The carried value's id; the block has no identity of its own.
  const UUID& id() const;

  // The carried value, to inspect with std::visit or std::get_if.
  const Value& value() const { return value_; }
  Value& value() { return value_; }

  static constexpr Band bandOf(Kind kind) {
    switch (kind) {
      case Kind::hero: return Band::head;
      case Kind::followups: return Band::action;
      default: return Band::body;
    }
  }
  // 0, 1 and 2 give a band; any other number none.
  static std::optional<Band> bandFromRawValue(int raw);
  static int rawValue(Band band) { return static_cast<int>(band); }

  // Same kind and equal carried values; blocks of different kinds are never equal.
  friend bool operator==(const BoardBlock&, const BoardBlock&) = default;

 private:
  Value value_;
};

template <>
struct RawValues<BoardBlock::Kind> {
  static constexpr std::array<std::string_view, 7> texts{"hero",      "insights",     "topics", "timeline",
                                                         "followups", "perspectives", "options"};
};

template <>
struct JsonCoding<BoardBlock> {
  static void encode(JsonWriter& out, const BoardBlock& block);
  static BoardBlock decode(const JsonReader& in);
};

}  // namespace vorn
