#pragma once
// Strict reading of the model types' JSON forms, over nlohmann/json.
//
// JsonDocument::parse takes the bytes (UTF-8 JSON; nesting deeper than 512 levels, invalid
// UTF-8, NaN/Infinity texts and other malformed input are refused). A JsonReader is a
// read-only view on one value of a document and knows its path, so every failure throws
// JSONDecodingError naming where it happened. Typed reading goes through JsonCoding
// (JsonCoding.hpp); the accessors below are its bricks and accept exactly one JSON type:
//   - integer(): an integer literal that fits in 64 bits (1.0, 1e2 and 2^63 are refused);
//   - number(): any finite number, integers included;
//   - boolean(), string(): only true/false, only strings.
//
// Readers are short-lived views: a reader must not outlive the document, nor a member or
// element reader the reader (or JsonObjectReader) it came from. Single-threaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Infra/Date.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

enum class JsonDateDecoding {
  // A number of seconds since 2001-01-01T00:00:00Z; a text is refused.
  secondsSinceReferenceDate,
  // An ISO 8601 internet date-time text without fraction ("2025-03-01T08:30:00Z").
  iso8601,
};

struct JsonDecodingOptions {
  JsonDateDecoding dates = JsonDateDecoding::secondsSinceReferenceDate;
};

class JsonObjectReader;

class JsonReader {
 public:
  // The root reader of a parsed value; `options` must outlive it.
  JsonReader(const nlohmann::json& value, const JsonDecodingOptions& options);

  bool isNull() const;
  bool boolean() const;
  std::int64_t integer() const;
  double number() const;
  float float32() const;  // a number that fits a finite 32-bit float
  std::string string() const;
  std::string_view stringView() const;  // valid while the document lives
  UUID uuid() const;                    // the hyphenated text, either case
  Date date() const;                    // as options().dates says

  JsonObjectReader object() const;  // throws unless an object
  std::size_t arraySize() const;    // throws unless an array
  JsonReader element(std::size_t index) const;

  // Throws JSONDecodingError for this value's path.
  [[noreturn]] void fail(const std::string& description) const;
  std::string path() const;
  const JsonDecodingOptions& options() const { return *options_; }

 private:
  friend class JsonObjectReader;
  JsonReader(const nlohmann::json& value, const JsonReader* parent, std::string_view key, std::size_t index);
  [[noreturn]] void typeMismatch(const char* expected) const;

  const nlohmann::json* value_;
  const JsonDecodingOptions* options_;
  const JsonReader* parent_ = nullptr;
  std::string_view key_;  // member name, or empty for an array element or the root
  std::size_t index_ = 0;
};

// The members of one JSON object. Keys not asked for are ignored; order carries no meaning.
class JsonObjectReader {
 public:
  explicit JsonObjectReader(const JsonReader& object) : object_(object) {}

  // Missing, null or mistyped: throws.
  template <class T>
  T required(std::string_view key) const;
  // Missing or null: absent. Present with the wrong type or an invalid text: throws.
  template <class T>
  std::optional<T> optional(std::string_view key) const;

  bool contains(std::string_view key) const;  // present, null included
  // Every member's key, in ascending byte order.
  std::vector<std::string> keys() const;
  // The member's reader, or none when the key is missing (a null member is returned).
  std::optional<JsonReader> member(std::string_view key) const;
  // The member's reader; throws when the key is missing.
  JsonReader requiredMember(std::string_view key) const;

  const JsonReader& reader() const { return object_; }

 private:
  JsonReader object_;
};

// One parsed document. Holds the parsed tree; readers borrow from it.
class JsonDocument {
 public:
  static constexpr std::size_t kMaxDepth = 512;

  // Throws JSONDecodingError when the bytes are not one valid JSON value.
  static JsonDocument parse(std::string_view bytes, JsonDecodingOptions options = {});

  JsonDocument(JsonDocument&&) noexcept;
  JsonDocument& operator=(JsonDocument&&) noexcept;
  ~JsonDocument();

  JsonReader root() const;

 private:
  JsonDocument();
  std::unique_ptr<nlohmann::json> json_;
  std::unique_ptr<JsonDecodingOptions> options_;
};

}  // namespace vorn
