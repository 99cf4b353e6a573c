#pragma once
// The board reply turned into the stored board: the JSON object is cut from the reply text,
// read strictly (BoardWire) and converted block by block. Line references become the time
// spans of the live utterances; optional texts are trimmed of blanks and tabs and dropped
// when empty; enumerated values count only when they match a case exactly (a milestone's
// state falls back to `future`); emphases must occur in their text, byte for byte;
// placeholder names are removed from stances; items and blocks left without content are
// dropped; blocks of an unknown type are skipped. Every block and item gets a new id. The
// prompt's limits are not enforced. Pure apart from the ids; safe on any thread.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Models/Board/SummaryBoard.hpp"
#include "Models/Transcript.hpp"

namespace vorn::BoardMaterialize {

// The board of `reply`, with `utterances` the live utterances whose positions the reply's
// "ref" numbers count. Throws ProviderError::malformedResponse with "board 响应里没有 JSON
// 对象" when the text holds no "{" … "}" span, and with "board JSON 不符合 schema:" and the
// reader's description when the span does not read.
SummaryBoard board(std::string_view reply, const std::vector<Utterance>& utterances);

// The stand-in names a stance's speaker must not carry ("反对者", "对方", …); built once.
const std::unordered_set<std::string>& whoPlaceholders();

}  // namespace vorn::BoardMaterialize
