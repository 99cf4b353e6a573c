#pragma once
// The word timings of one utterance as stored in `utterances.words`: the UTF-8 bytes of
// one compact JSON object {"v":1,"w":[{"t":text,"s":startMs,"e":endMs,"c":confidence},…]}.
// Word ids are not stored; every read gives the words new ones. Plain value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseValue.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Models/Transcript.hpp"

namespace vorn {

struct StoredWordList {
  struct StoredWord {
    std::string t;
    std::int64_t s = 0;
    std::int64_t e = 0;
    double c = 0;
    friend bool operator==(const StoredWord&, const StoredWord&) = default;
  };

  std::int64_t v = 1;
  std::vector<StoredWord> w;

  StoredWordList() = default;
  explicit StoredWordList(const std::vector<Word>& words);

  // What the column stores: NULL (none) for an utterance without words, and also when a
  // confidence is not a finite number, which JSON cannot hold.
  static std::optional<Blob> columnValue(const std::vector<Word>& words);
  // The words of a stored value, in stored order with new ids; none when the bytes do not
  // decode ("v" an integer, "w" an array of words each with "t", "s", "e" and "c"; other
  // keys ignored). Never throws.
  static std::optional<std::vector<Word>> words(std::string_view bytes);

  friend bool operator==(const StoredWordList&, const StoredWordList&) = default;
};

namespace detail {
// The reading of a list exactly as this program writes it (compact, keys in order, no
// escapes), without building a JSON tree: the search reads thousands of lists at once.
// None for anything else, which the full decoder then reads. Exposed for tests.
std::optional<std::vector<Word>> wordsFromCanonicalForm(std::string_view bytes);
}  // namespace detail

VORN_JSON_CODING(StoredWordList::StoredWord);
VORN_JSON_CODING(StoredWordList);

}  // namespace vorn
