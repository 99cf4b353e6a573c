#pragma once
// Candidate options compared along named dimensions. The cell at position i of an
// option belongs to the dimension at position i; nothing makes the counts agree, and
// nothing limits how many options are picked. Identified by `id`.
//
// JSON keys in written order: block "id", "title" when present, "dims", "options";
// option "id", "name", "cells", "pick" (false included), "evidence" when present.

#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"
#include "Models/Board/BoardItems.hpp"

namespace vorn {

struct BoardOption {
  UUID id;
  std::string name;
  std::vector<BoardCell> cells{};
  bool pick = false;
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const BoardOption& a, const BoardOption& b);
};

struct OptionsBlock {
  UUID id;
  std::optional<std::string> title{};
  std::vector<std::string> dims{};
  std::vector<BoardOption> options{};
  friend bool operator==(const OptionsBlock& a, const OptionsBlock& b);
};

template <>
struct JsonCoding<BoardOption> {
  static void encode(JsonWriter& out, const BoardOption& value);
  static BoardOption decode(const JsonReader& in);
};
template <>
struct JsonCoding<OptionsBlock> {
  static void encodeMembers(JsonObjectWriter& out, const OptionsBlock& value);
  static void encode(JsonWriter& out, const OptionsBlock& value);
  static OptionsBlock decode(const JsonReader& in);
};

}  // namespace vorn
