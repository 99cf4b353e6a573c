/*
 * Builds the JSON text in one growing string, while a stack of frames records how many entries
 * each open object or array has and where its content starts. Value writers go through
 * beforeValue, which settles the comma; writeKey places the comma between members itself and sets
 * afterKey_, so that the value behind the key adds none. With sorted keys, an object's finished
 * bytes are rearranged as it closes, inner objects before outer ones.
 */
#include "Infra/JSON/JsonWriter.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "Infra/JSON/Iso8601.hpp"

namespace vorn {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and code points past U+10FFFF are not valid).
std::size_t validSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t length;
  // Only the second byte's range depends on the first: after 0xE0 it starts at 0xA0, so the
  // overlong E0 80 80 gives 0, and after 0xED it ends at 0x9F, which shuts out the surrogate ED A0
  // 80.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this test also keeps the reads below in
  // range.
  if (s.size() < length) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return length;
}

// Integers in full; floating-point values as the shortest text that reads back as the
// same value of their own width.
template <class Number>
void appendDecimal(std::string& out, Number value) {
  // Room enough for the lowest 64-bit integer (20 characters) and for a long double text such as
  // -2.2250738585072014e-308 (24).
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void requireFinite(double value) {
  if (!std::isfinite(value)) throw JSONEncodingError("Unable to encode a non-finite number in JSON.");
}

}  // namespace

JsonWriter::JsonWriter(JsonEncodingOptions options) : options_(options) { out_.reserve(256); }

// In an array the first value finds count 0 and adds no comma, the second finds 1 and adds one.
// After a key the count stays as it is, since writeKey has already counted the member. An empty
// stack means the root value.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.count++ > 0) out_.push_back(',');
  }
}

void JsonWriter::writeNull() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::writeBool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::writeInteger(std::int64_t value) {
  beforeValue();
  appendDecimal(out_, value);
}

void JsonWriter::writeNumber(double value) {
  // Checked before beforeValue, so that a refused number leaves neither a stray comma nor a
  // cleared afterKey_.
  requireFinite(value);
  beforeValue();
  appendDecimal(out_, value);
}

void JsonWriter::writeFloat(float value) {
  requireFinite(value);
  beforeValue();
  // Passed on as a float: 0.1f gives 0.1, where widening it to double would give
  // 0.10000000149011612.
  appendDecimal(out_, value);
}

void JsonWriter::writeString(std::string_view utf8) {
  beforeValue();
  appendEscaped(utf8);
}

void JsonWriter::writeUUID(const UUID& id) {
  beforeValue();
  out_.push_back('"');
  out_ += id.uuidString();
  out_.push_back('"');
}

void JsonWriter::writeDate(Date date) {
  // Both branches end in a writer that calls beforeValue itself; calling it here too would count
  // the value twice.
  switch (options_.dates) {
    case JsonDateEncoding::secondsSinceReferenceDate:
      writeNumber(date.timeIntervalSinceReferenceDate);
      return;
    case JsonDateEncoding::iso8601: {
      const auto text = iso8601::format(date);
      if (!text) throw JSONEncodingError("Unable to encode a date outside the years 0000 to 9999 as ISO 8601.");
      writeString(*text);
      return;
    }
  }
}

void JsonWriter::appendEscaped(std::string_view s) {
  out_.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (c == '/' && options_.escapeSlashes)) break;
      ++run;
    }
    out_.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t length = validSequenceLength(s.substr(i));
      if (length == 0) {
        // These bytes are U+FFFD in UTF-8. Only one input byte is skipped, so a broken sequence
        // can yield several: E2 82 before a quote gives two.
        out_ += "\xEF\xBF\xBD";
        ++i;
      } else {
        out_.append(s.data() + i, length);
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '/': out_ += "\\/"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
    ++i;
  }
  out_.push_back('"');
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  // The offset is taken after the bracket is pushed, so sorting leaves the bracket in place.
  stack_.push_back(Frame{.isObject = true, .count = 0, .begin = out_.size(), .members = {}});
}

void JsonWriter::writeKey(std::string_view key) {
  // An object must be open here: the top frame is taken unchecked.
  Frame& frame = stack_.back();
  if (frame.count++ > 0) out_.push_back(',');
  // Recorded after the comma, so a member's range starts at its quote. The key is kept unescaped
  // for comparison.
  if (options_.sortedKeys) frame.members.push_back(Member{out_.size(), std::string(key)});
  appendEscaped(key);
  out_.push_back(':');
  afterKey_ = true;
}

void JsonWriter::endObject() {
  Frame& frame = stack_.back();
  // Must come before the pop, which destroys the frame, and before the closing brace, because the
  // last member is taken to end at out_.size().
  if (options_.sortedKeys && frame.members.size() > 1) sortMembers(frame);
  stack_.pop_back();
  out_.push_back('}');
}

// Every member's bytes already lie in out_ after the frame's bracket, separated by
// commas; nested objects were sorted when they closed. Reorder the byte ranges.
void JsonWriter::sortMembers(Frame& frame) {
  struct Range {
    std::string_view key;
    std::size_t begin, end;
  };
  std::vector<Range> ranges;
  ranges.reserve(frame.members.size());
  for (std::size_t i = 0; i < frame.members.size(); ++i) {
    // The -1 drops the comma before the next member: in {"b":1,"a":2} the members begin at 1 and
    // 7, which gives the ranges 1 to 6 and 7 to 12.
    const std::size_t end = i + 1 < frame.members.size() ? frame.members[i + 1].begin - 1 : out_.size();
    ranges.push_back(Range{frame.members[i].key, frame.members[i].begin, end});
  }
  // char_traits<char> compares as unsigned char: UTF-8 byte order, i.e. code point order.
  std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.key < b.key; });
  std::string sorted;
  sorted.reserve(out_.size() - frame.begin);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i > 0) sorted.push_back(',');
    sorted.append(out_, ranges[i].begin, ranges[i].end - ranges[i].begin);
  }
  // The new text is as long as the old, and offsets held by outer frames lie before frame.begin,
  // so they stay right.
  out_.replace(frame.begin, out_.size() - frame.begin, sorted);
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back(Frame{.isObject = false, .count = 0, .begin = out_.size(), .members = {}});
}

void JsonWriter::endArray() {
  stack_.pop_back();
  out_.push_back(']');
}

}  // namespace vorn
