/*
 * Turns JSON text into JSONValue trees and back, and reads values out of them with some tolerance
 * for type. Parsing feeds the library's events to a Builder, which keeps one Frame per open array
 * or object; a finished value goes through put into the innermost frame, or becomes the root when
 * none is open. Writing walks the tree recursively and appends to a single string. Parsed numbers
 * that are whole and fit a signed 64-bit integer are stored as integers, so 1.0 and 1 give equal
 * values.
 */
#include "Protocol/JSONValue.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "Infra/JSON/JsonQuoting.hpp"
#include "Render/Format.hpp"
#include "Render/TextForms.hpp"

namespace vorn {

namespace {

// A double that is exactly a signed 64-bit integer (2^63 itself is not).
std::optional<std::int64_t> exactInteger(double value) {
  // Both bounds are exact doubles. The range test must precede the cast, which is undefined
  // outside the range; NaN fails it as well.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Builds a JSONValue straight from the parser's events, without an intermediate
// document, and stops the parse at the depth limit.
class Builder {
 public:
  using json = nlohmann::json;

  bool null() { return put(JSONValue()); }
  bool boolean(bool value) { return put(JSONValue(value)); }
  bool number_integer(json::number_integer_t value) { return put(JSONValue(value)); }
  // The parser reports non-negative integers here, so 5 arrives unsigned and is stored signed.
  // From 2^63 up the value becomes a double and may lose low digits.
  bool number_unsigned(json::number_unsigned_t value) {
    if (value <= static_cast<json::number_unsigned_t>(INT64_MAX)) return put(JSONValue(static_cast<std::int64_t>(value)));
    return put(JSONValue(static_cast<double>(value)));
  }
  bool number_float(json::number_float_t value, const std::string&) {
    if (auto integer = exactInteger(value)) return put(JSONValue(*integer));
    return put(JSONValue(value));
  }
  bool string(std::string& value) { return put(JSONValue(std::move(value))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  // The key waits in its object's frame until the value is complete; a nested object has its own
  // frame and cannot overwrite it.
  bool key(std::string& key) {
    frames_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse return false instead of throwing, and parse turns that into
  // ParseError.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  JSONValue take() { return std::move(root_); }

 private:
  struct Frame {
    bool isObject;
    JSONValue::Array elements;
    JSONValue::Object members;
    std::string key;
    // Key to position in `members`; stays empty until the object has kIndexThreshold members.
    std::unordered_map<std::string, std::size_t> index;
  };
  static constexpr std::size_t kIndexThreshold = 16;

  bool open(bool isObject) {
    // Counts open containers only: a scalar inside the deepest allowed array is still accepted.
    if (frames_.size() >= static_cast<std::size_t>(JSONValue::kMaxDepth)) return false;
    frames_.push_back(Frame{isObject, {}, {}, {}, {}});
    return true;
  }

  bool close() {
    // The frame must leave the stack before put runs, so that the finished container lands in its
    // parent, or in root_ when it was outermost.
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    if (frame.isObject) return put(JSONValue(std::move(frame.members)));
    return put(JSONValue(std::move(frame.elements)));
  }

  bool put(JSONValue value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = frames_.back();
    if (!top.isObject) {
      top.elements.push_back(std::move(value));
      return true;
    }
    // A repeated key keeps its place and takes the later value, as a map would. Large
    // objects get an index so that a hostile message cannot make this quadratic.
    if (top.members.size() < kIndexThreshold) {
      for (auto& member : top.members) {
        if (member.first == top.key) {
          member.second = std::move(value);
          return true;
        }
      }
    } else {
      // Built once, when a value arrives for an object that already has 16 members; the emplace
      // below then keeps it in step.
      if (top.index.empty()) {
        for (std::size_t i = 0; i < top.members.size(); ++i) top.index.emplace(top.members[i].first, i);
      }
      // Copies the key, which is still needed for `members`. The position is the one the append
      // below will fill: a new 17th key gets 16.
      auto [found, inserted] = top.index.emplace(top.key, top.members.size());
      if (!inserted) {
        top.members[found->second].second = std::move(value);
        return true;
      }
    }
    top.members.emplace_back(std::move(top.key), std::move(value));
    return true;
  }

  std::vector<Frame> frames_;
  JSONValue root_;
};

void writeDouble(double value, std::string& into) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) {
    into += "null";
    return;
  }
  // Whole values below 1e15 are written without fraction or exponent, so 3.0 gives "3"; the bound
  // also keeps the cast in range.
  if (std::trunc(value) == value && std::fabs(value) < 1e15) {
    into += std::to_string(static_cast<std::int64_t>(value));
    return;
  }
  char buffer[32];
  // Gives the shortest text that reads back as the same double, such as "0.1"; 32 bytes are enough
  // for it.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  into.append(buffer, result.ptr);
}

}  // namespace

JSONValue JSONValue::parse(std::string_view bytes) {
  Builder builder;
  if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) throw ParseError("not a JSON document");
  return builder.take();
}

const JSONValue* JSONValue::operator[](std::string_view key) const {
  const Object* members = objectValue();
  if (!members) return nullptr;
  for (const auto& member : *members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

std::optional<std::string> JSONValue::stringValue() const {
  if (const auto* text = std::get_if<std::string>(&storage_)) return *text;
  return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
  if (const auto* integer = std::get_if<std::int64_t>(&storage_)) return *integer;
  if (const auto* number = std::get_if<double>(&storage_)) {
    if (!std::isfinite(*number)) return std::nullopt;
    // Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3; a result outside 64 bits
    // gives none.
    return exactInteger(std::round(*number));
  }
  if (const auto* text = std::get_if<std::string>(&storage_)) return Format::parseInteger(*text);
  return std::nullopt;
}

// Accepts the exact texts "true" and "false" besides real booleans; "True" and the number 1 give
// none.
std::optional<bool> JSONValue::boolValue() const {
  if (const auto* flag = std::get_if<bool>(&storage_)) return *flag;
  if (const auto* text = std::get_if<std::string>(&storage_)) {
    if (*text == "true") return true;
    if (*text == "false") return false;
  }
  return std::nullopt;
}

const JSONValue::Array* JSONValue::arrayValue() const { return std::get_if<Array>(&storage_); }

const JSONValue::Object* JSONValue::objectValue() const { return std::get_if<Object>(&storage_); }

// A lone string counts as a list of one. Elements that are not strings are dropped without failing
// the rest: ["a", 1, "b"] gives "a" and "b".
std::optional<std::vector<std::string>> JSONValue::stringArrayValue() const {
  if (const auto* text = std::get_if<std::string>(&storage_)) return std::vector<std::string>{*text};
  const Array* elements = arrayValue();
  if (!elements) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& element : *elements) {
    if (const auto* text = std::get_if<std::string>(&element.storage_)) texts.push_back(*text);
  }
  return texts;
}

std::string JSONValue::serialized() const {
  std::string text;
  serialize(text);
  return text;
}

void JSONValue::serialize(std::string& into) const {
  std::visit(
      [&into](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, bool>) {
          into += value ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // The longest value, the most negative one, takes 20 characters.
          char buffer[24];
          auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
          into.append(buffer, result.ptr);
        } else if constexpr (std::is_same_v<T, double>) {
          writeDouble(value, into);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writeString(value, into);
        } else if constexpr (std::is_same_v<T, Array>) {
          into += '[';
          for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) into += ',';
            value[i].serialize(into);
          }
          into += ']';
        } else if constexpr (std::is_same_v<T, Object>) {
          into += '{';
          for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) into += ',';
            writeString(value[i].first, into);
            into += ':';
            value[i].second.serialize(into);
          }
          into += '}';
        } else {
          into += "null";
        }
      },
      storage_);
}

void JSONValue::writeString(std::string_view text, std::string& into) {
  // Text from a damaged library may not be UTF-8; the quoting repairs it, the wire must be.
  appendJsonQuoted(into, text);
}

}  // namespace vorn
