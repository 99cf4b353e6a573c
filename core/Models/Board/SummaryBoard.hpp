#pragma once
// The visual summary of one meeting: its blocks in board order. The board enforces
// nothing about them (any number, any order, kinds repeated); the order given is kept
// through storage and is the order of allTexts().
//
// JSON: {"blocks":[...]} with each block in its flat form (BoardBlock.hpp); an empty board
// writes an empty array. Reading requires an object whose "blocks" is an array; a single
// unreadable block makes the whole document unreadable (JSONDecodingError), never a
// partial board. Plain value; copy freely between threads.

#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Models/Board/BoardBlock.hpp"

namespace vorn {

struct SummaryBoard {
  std::vector<BoardBlock> blocks;

  // True exactly when there are no blocks (blocks of empty texts still count).
  bool isEmpty() const { return blocks.empty(); }

  // Every text a reader of the board sees, block by block in board order, each block's
  // texts in a fixed order; empty texts are dropped, everything else (blanks, duplicates)
  // stays as written. Search indexing, the grounding check and the server's rendering all
  // read the board through this list alone. Computed afresh on every call.
  std::vector<std::string> allTexts() const;

  friend bool operator==(const SummaryBoard&, const SummaryBoard&) = default;

  // The stored document: compact UTF-8 JSON. decode throws JSONDecodingError.
  std::string encodedJSON() const;
  static SummaryBoard decodeJSON(std::string_view bytes);
};

template <>
struct JsonCoding<SummaryBoard> {
  static void encode(JsonWriter& out, const SummaryBoard& board);
  static SummaryBoard decode(const JsonReader& in);
};

}  // namespace vorn
