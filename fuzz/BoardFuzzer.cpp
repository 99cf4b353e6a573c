// libFuzzer target over the stored summary board: any input must either decode or throw
// JSONDecodingError; whatever decodes must write and read back to an equal board whose
// visible texts are the same list.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Models/Board/SummaryBoard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vorn::SummaryBoard board;
  try {
    board = vorn::SummaryBoard::decodeJSON(bytes);
  } catch (const vorn::JSONDecodingError&) {
    return 0;
  }
  const vorn::SummaryBoard again = vorn::SummaryBoard::decodeJSON(board.encodedJSON());
  if (!(again == board) || again.allTexts() != board.allTexts()) std::abort();
  return 0;
}
