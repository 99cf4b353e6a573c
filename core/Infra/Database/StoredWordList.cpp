/*
 * Turns a list of words into a JSON blob and back. columnValue() copies the words into a
 * StoredWordList and encodes it through the JsonCoding specialisations below; words() takes the
 * same path in reverse. Text, times and confidence survive the round trip.
 */
#include "Infra/Database/StoredWordList.hpp"

#include <cmath>

namespace vorn {

StoredWordList::StoredWordList(const std::vector<Word>& words) {
  w.reserve(words.size());
  for (const auto& word : words) w.push_back({word.text, word.startMs, word.endMs, word.confidence});
}

void JsonCoding<StoredWordList::StoredWord>::encode(JsonWriter& out, const StoredWordList::StoredWord& word) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("t", word.t);
    o.field("s", word.s);
    o.field("e", word.e);
    o.field("c", word.c);
  });
}

StoredWordList::StoredWord JsonCoding<StoredWordList::StoredWord>::decode(const JsonReader& in) {
  const auto o = in.object();
  return {o.required<std::string>("t"), o.required<std::int64_t>("s"), o.required<std::int64_t>("e"),
          o.required<double>("c")};
}

void JsonCoding<StoredWordList>::encode(JsonWriter& out, const StoredWordList& list) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("v", list.v);
    o.field("w", list.w);
  });
}

StoredWordList JsonCoding<StoredWordList>::decode(const JsonReader& in) {
  const auto o = in.object();
  StoredWordList list;
  list.v = o.required<std::int64_t>("v");
  list.w = o.required<std::vector<StoredWordList::StoredWord>>("w");
  return list;
}

std::optional<Blob> StoredWordList::columnValue(const std::vector<Word>& words) {
  if (words.empty()) return std::nullopt;
  // JSON has no notation for NaN or infinity, so one such confidence gives up the whole list, with
  // the same result as an empty one.
  for (const auto& word : words)
    if (!std::isfinite(word.confidence)) return std::nullopt;
  std::string json = encodeJSON(StoredWordList(words));
  return Blob(json.begin(), json.end());
}

std::optional<std::vector<Word>> StoredWordList::words(std::string_view bytes) {
  StoredWordList list;
  // A decoding exception ends here as nullopt, whereas a stored list without entries gives an
  // empty vector.
  try {
    list = decodeJSON<StoredWordList>(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<Word> result;
  result.reserve(list.w.size());
  // Ids are not stored: decoding the same bytes twice gives the same words under different ids.
  for (auto& stored : list.w) result.push_back(Word{UUID::random(), std::move(stored.t), stored.s, stored.e, stored.c});
  return result;
}

}  // namespace vorn
