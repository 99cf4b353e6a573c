#pragma once
// The server's JSON value: every request parameter, input schema and response is one.
// Objects are ordered lists of pairs (a key may repeat; lookup takes the first), so the
// writer emits keys exactly in the order they were built. Values are immutable after
// construction and cheap enough to copy; safe to share between threads for reading.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn {

class JSONValue {
 public:
  using Array = std::vector<JSONValue>;
  using Member = std::pair<std::string, JSONValue>;
  using Object = std::vector<Member>;
  // The cases, in this order: bool, int, double, string, array, object, null.
  using Storage = std::variant<bool, std::int64_t, double, std::string, Array, Object, std::nullptr_t>;

  // Parsing refuses documents nested deeper than this, so that converting, copying and
  // destroying a value (all recursive) stay far from the end of the stack.
  static constexpr int kMaxDepth = 512;

  // Thrown by parse(): the bytes are not one JSON document within kMaxDepth levels.
  struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  JSONValue() : storage_(nullptr) {}
  JSONValue(std::nullptr_t) : storage_(nullptr) {}
  JSONValue(bool value) : storage_(value) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JSONValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
  JSONValue(double value) : storage_(value) {}
  JSONValue(const char* value) : storage_(std::string(value)) {}
  JSONValue(std::string_view value) : storage_(std::string(value)) {}
  JSONValue(std::string value) : storage_(std::move(value)) {}
  JSONValue(Array value) : storage_(std::move(value)) {}
  JSONValue(Object value) : storage_(std::move(value)) {}

  // Literal forms: JSONValue::object({{"a", 1}, {"b", "x"}}) keeps the pairs as written.
  static JSONValue object(std::initializer_list<Member> members) { return JSONValue(Object(members)); }
  static JSONValue array(std::initializer_list<JSONValue> elements) { return JSONValue(Array(elements)); }

  // Parses one JSON document (a top-level scalar is allowed). Numbers that are exactly a
  // signed 64-bit integer become int (3, 3.0 and 1e2 alike); others double. A repeated
  // key keeps its last value. Throws ParseError.
  static JSONValue parse(std::string_view bytes);

  const Storage& storage() const { return storage_; }

  // The value of the first pair named `key` of an object; null pointer when there is none
  // or this is not an object. The pointer lives as long as this value.
  const JSONValue* operator[](std::string_view key) const;

  std::optional<std::string> stringValue() const;
  // An int; a string of an optional sign and ASCII digits within range; a double rounded
  // half away from zero within range. Absent for everything else.
  std::optional<std::int64_t> intValue() const;
  // A bool; the strings "true" and "false". Absent for everything else.
  std::optional<bool> boolValue() const;
  const Array* arrayValue() const;
  const Object* objectValue() const;
  // An array's strings in order (other elements skipped), or a lone string as one
  // element. Absent for every other case.
  std::optional<std::vector<std::string>> stringArrayValue() const;
  bool isNull() const { return std::holds_alternative<std::nullptr_t>(storage_); }

  // The compact one-line text, no line end.
  std::string serialized() const;
  void serialize(std::string& into) const;
  // Appends `text` as a JSON string: only the quote, backslash and the controls below
  // U+0020 are escaped (\n \r \t by letter, others as \u00xx); everything else raw.
  // Ill-formed UTF-8 in `text` is written as U+FFFD, so the output is always UTF-8.
  static void writeString(std::string_view text, std::string& into);

  friend bool operator==(const JSONValue&, const JSONValue&) = default;

 private:
  Storage storage_;
};

}  // namespace vorn
