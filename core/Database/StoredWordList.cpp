/*
 * Turns word timings into the JSON bytes of the column and back. Writing wraps the words in a
 * StoredWordList and encodes it; reading first tries a strict scanner and hands the same bytes to
 * the full JSON decoder when the scanner gives up. The scanner may therefore refuse valid JSON at
 * no cost but time, while whatever it accepts is final. Neither path compares the version with a
 * known value: an integer is enough.
 */
#include "Database/StoredWordList.hpp"

#include <charconv>
#include <cmath>

namespace vorn {

namespace {

// A cursor over the canonical form; every step fails (returns false) on a deviation.
struct Cursor {
  // Borrows the caller's bytes, which must outlive the cursor. A failed step may leave `at` in the
  // middle of a token, so the scan is abandoned and not resumed.
  std::string_view in;
  std::size_t at = 0;

  bool literal(std::string_view expected) {
    // compare throws when `at` is beyond the end, so each advance has to keep at <= in.size(). It
    // cuts the range at the end, so a truncated input is just a mismatch.
    if (in.compare(at, expected.size(), expected) != 0) return false;
    at += expected.size();
    return true;
  }
  bool peek(char c) const { return at < in.size() && in[at] == c; }

  // A JSON integer literal that fits in 64 bits: -?(0|[1-9][0-9]*).
  bool integer(std::int64_t& out) {
    std::size_t start = at;
    if (peek('-')) ++at;
    if (at >= in.size() || in[at] < '0' || in[at] > '9') return false;
    // A leading zero is refused: "0" and "-0" pass, "07" does not.
    if (in[at] == '0' && at + 1 < in.size() && in[at + 1] >= '0' && in[at + 1] <= '9') return false;
    while (at < in.size() && in[at] >= '0' && in[at] <= '9') ++at;
    // from_chars reports overflow, so 9223372036854775808, one above the largest value, fails here
    // although its digits are well formed.
    auto r = std::from_chars(in.data() + start, in.data() + at, out);
    return r.ec == std::errc() && r.ptr == in.data() + at;
  }

  // A JSON number: the integer part, an optional fraction and an optional exponent.
  bool number(double& out) {
    std::size_t start = at;
    if (peek('-')) ++at;
    auto digits = [&] {
      std::size_t from = at;
      while (at < in.size() && in[at] >= '0' && in[at] <= '9') ++at;
      return at > from;
    };
    std::size_t intStart = at;
    if (!digits()) return false;
    // Counted from after the sign: "-05" has two integer digits starting with 0 and is refused,
    // while "-0.5" has one and passes.
    if (in[intStart] == '0' && at - intStart > 1) return false;
    if (peek('.')) {
      ++at;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++at;
      if (peek('+') || peek('-')) ++at;
      if (!digits()) return false;
    }
    auto r = std::from_chars(in.data() + start, in.data() + at, out);
    return r.ec == std::errc() && r.ptr == in.data() + at && std::isfinite(out);
  }

  // A string without escapes or control characters, in valid UTF-8.
  bool plainString(std::string& out) {
    if (!literal("\"")) return false;
    std::size_t start = at;
    while (at < in.size()) {
      unsigned char c = static_cast<unsigned char>(in[at]);
      if (c == '"') break;
      // An escape is valid JSON but would need decoding, so it is left to the full decoder.
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++at;
        continue;
      }
      // The lead byte gives the length. Bytes 0x80 to 0xC1 give 0: they are continuation bytes, or
      // leads that could only start an overlong form.
      int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      if (length == 0 || c > 0xF4 || at + length > in.size()) return false;
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For E2
      // 82 AC the scalar goes 0x2, 0x82, 0x20AC.
      char32_t scalar = c & (0x3F >> (length - 1));
      for (int k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(in[at + k]);
        if ((next & 0xC0) != 0x80) return false;
        scalar = (scalar << 6) | (next & 0x3F);
      }
      // Refuses overlong forms, surrogates and values above 0x10FFFF. Two-byte forms need no test,
      // as a lead of at least 0xC2 already gives 0x80 or more.
      if ((length == 3 && (scalar < 0x800 || (scalar >= 0xD800 && scalar <= 0xDFFF))) ||
          (length == 4 && (scalar < 0x10000 || scalar > 0x10FFFF)))
        return false;
      at += length;
    }
    if (!peek('"')) return false;
    out.assign(in.data() + start, at - start);
    ++at;
    return true;
  }
};

}  // namespace

std::optional<std::vector<Word>> detail::wordsFromCanonicalForm(std::string_view bytes) {
  Cursor c{bytes};
  std::int64_t version;
  if (!c.literal("{\"v\":") || !c.integer(version) || !c.literal(",\"w\":[")) return std::nullopt;
  std::vector<Word> words;
  // An empty array gives an empty list, which is a result and not a failure.
  if (!c.peek(']')) {
    while (true) {
      Word w{UUID::random(), {}, 0, 0, 0};
      if (!c.literal("{\"t\":") || !c.plainString(w.text) || !c.literal(",\"s\":") || !c.integer(w.startMs) ||
          !c.literal(",\"e\":") || !c.integer(w.endMs) || !c.literal(",\"c\":") || !c.number(w.confidence) ||
          !c.literal("}"))
        return std::nullopt;
      words.push_back(std::move(w));
      if (c.peek(']')) break;
      // After a comma the loop demands another word, so a trailing comma fails.
      if (!c.literal(",")) return std::nullopt;
    }
  }
  // Bytes after the closing brace, even a blank, make the scan fail.
  if (!c.literal("]}") || c.at != bytes.size()) return std::nullopt;
  return words;
}

StoredWordList::StoredWordList(const std::vector<Word>& words) {
  w.reserve(words.size());
  for (const auto& word : words) w.push_back({word.text, word.startMs, word.endMs, word.confidence});
}

// The keys and their order are those wordsFromCanonicalForm expects; a change here alone would
// send new lists through the slower decoder.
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
  // One such confidence gives up the timings of the whole utterance, not just of that word.
  for (const auto& word : words)
    if (!std::isfinite(word.confidence)) return std::nullopt;
  std::string json = encodeJSON(StoredWordList(words));
  return Blob(json.begin(), json.end());
}

std::optional<std::vector<Word>> StoredWordList::words(std::string_view bytes) {
  // Tests whether there is a result, not whether it has words, so an empty list returns here too.
  if (auto fast = detail::wordsFromCanonicalForm(bytes)) return fast;
  StoredWordList list;
  try {
    list = decodeJSON<StoredWordList>(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::vector<Word> result;
  result.reserve(list.w.size());
  // The texts are moved out, as the decoded list is discarded afterwards.
  for (auto& stored : list.w) result.push_back(Word{UUID::random(), std::move(stored.t), stored.s, stored.e, stored.c});
  return result;
}

}  // namespace vorn
