/*
 * Parses JSON text into a tree and hands out typed views of it that turn a missing or unsuitable
 * value into a JSONDecodingError naming its place. JsonDocument owns the tree and the options;
 * root() gives the first reader, and object(), member() and element() lead down from there. A
 * reader holds only pointers: to its value, the options and the reader it came from. The document
 * must therefore outlive its readers, and a parent reader must stay alive while a child may still
 * report an error.
 */
#include "Infra/JSON/JsonReader.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "Infra/JSON/Iso8601.hpp"

namespace vorn {
namespace {

const char* typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "an array";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a number";
    default: return "an unsupported value";
  }
}

// The deepest bracket nesting of the text, stopping as soon as it passes `limit`.
// nlohmann's parser is iterative, but destroying or copying its tree recurses, so the
// depth is bounded before the tree is built.
bool nestingExceeds(std::string_view text, std::size_t limit) {
  // Counts brackets outside strings only and does not match their kinds, which is left to the
  // parser. The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

// MARK: JsonReader

JsonReader::JsonReader(const nlohmann::json& value, const JsonDecodingOptions& options)
    : value_(&value), options_(&options) {}

JsonReader::JsonReader(const nlohmann::json& value, const JsonReader* parent, std::string_view key,
                       std::size_t index)
    : value_(&value), options_(parent->options_), parent_(parent), key_(key), index_(index) {}

// Built only on demand, by following the parents up to the root and then writing the steps in
// reverse. Whether a step is an index or a key depends on the parent's value: member "a", element
// 2, member "b" gives "a[2].b". The root adds nothing, so its path is empty.
std::string JsonReader::path() const {
  std::vector<const JsonReader*> chain;
  for (const JsonReader* r = this; r->parent_ != nullptr; r = r->parent_) chain.push_back(r);
  std::string text;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const JsonReader* r = *it;
    if (r->parent_->value_->is_array()) {
      text += '[';
      text += std::to_string(r->index_);
      text += ']';
    } else {
      if (!text.empty()) text += '.';
      text += r->key_;
    }
  }
  return text;
}

// Does not return: the accessors below rely on this and read the value straight after their
// checks.
void JsonReader::fail(const std::string& description) const { throw JSONDecodingError(path(), description); }

void JsonReader::typeMismatch(const char* expected) const {
  if (value_->is_null()) fail(std::string("Expected ") + expected + " but found null instead.");
  fail(std::string("Expected ") + expected + " but found " + typeName(*value_) + " instead.");
}

bool JsonReader::isNull() const { return value_->is_null(); }

bool JsonReader::boolean() const {
  if (!value_->is_boolean()) typeMismatch("a boolean");
  return value_->get<bool>();
}

std::int64_t JsonReader::integer() const {
  // The parser stores non-negative integers as unsigned and negative ones as signed, and
  // is_number_integer() is true for both, so each gets its own branch. Only the unsigned one can
  // exceed the int64 range. A number written as 1.0 is stored as a float and is refused, even
  // though its value is whole.
  if (value_->is_number_integer() && !value_->is_number_unsigned()) return value_->get<std::int64_t>();
  if (value_->is_number_unsigned()) {
    const auto u = value_->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail("Number " + std::to_string(u) + " does not fit in a 64-bit integer.");
    }
    return static_cast<std::int64_t>(u);
  }
  typeMismatch("an integer");
}

double JsonReader::number() const {
  if (!value_->is_number()) typeMismatch("a number");
  const double d = value_->get<double>();
  if (!std::isfinite(d)) fail("Number does not fit in a 64-bit float.");
  return d;
}

float JsonReader::float32() const {
  const double d = number();
  // A finite double can still be too large for a float: 1e39 passes number() and is refused here.
  // Lost precision is accepted without an error.
  const auto f = static_cast<float>(d);
  if (!std::isfinite(f)) fail("Number does not fit in a 32-bit float.");
  return f;
}

std::string JsonReader::string() const { return std::string(stringView()); }

// The view points into the tree and is valid only as long as the document; string() makes a copy
// that is not tied to it.
std::string_view JsonReader::stringView() const {
  if (!value_->is_string()) typeMismatch("a string");
  return value_->get_ref<const std::string&>();
}

UUID JsonReader::uuid() const {
  const auto parsed = UUID::parse(stringView());
  if (!parsed) fail("Attempted to decode UUID from invalid UUID string.");
  return *parsed;
}

// The options decide which JSON type is accepted: a number for seconds from the reference date,
// where 0 is 2001-01-01T00:00:00Z, or a string for ISO 8601. The other form fails and is not tried
// as a fallback.
Date JsonReader::date() const {
  switch (options_->dates) {
    case JsonDateDecoding::secondsSinceReferenceDate:
      return Date{number()};
    case JsonDateDecoding::iso8601: {
      const auto parsed = iso8601::parse(stringView());
      if (!parsed) fail("Expected date string to be ISO8601-formatted.");
      return *parsed;
    }
  }
  fail("Unknown date decoding.");
}

JsonObjectReader JsonReader::object() const {
  if (!value_->is_object()) typeMismatch("an object");
  return JsonObjectReader(*this);
}

std::size_t JsonReader::arraySize() const {
  if (!value_->is_array()) typeMismatch("an array");
  return value_->size();
}

// The new reader keeps this one as its parent, and the index is what path() prints for it; the key
// stays empty.
JsonReader JsonReader::element(std::size_t index) const {
  if (!value_->is_array()) typeMismatch("an array");
  if (index >= value_->size()) fail("Index " + std::to_string(index) + " is out of range.");
  return JsonReader((*value_)[index], this, {}, index);
}

// MARK: JsonObjectReader

bool JsonObjectReader::contains(std::string_view key) const {
  return object_.value_->find(key) != object_.value_->end();
}

std::vector<std::string> JsonObjectReader::keys() const {
  std::vector<std::string> keys;
  keys.reserve(object_.value_->size());
  // nlohmann::json keeps an object's members in a std::map, already in key byte order.
  for (auto it = object_.value_->begin(); it != object_.value_->end(); ++it) keys.push_back(it.key());
  return keys;
}

// An absent key gives none, but a key whose value is null gives a reader, so callers that treat
// the two alike must also test isNull().
std::optional<JsonReader> JsonObjectReader::member(std::string_view key) const {
  const auto it = object_.value_->find(key);
  if (it == object_.value_->end()) return std::nullopt;
  // The key view points into the tree, which outlives every reader.
  return JsonReader(*it, &object_, it.key(), 0);
}

// The error is raised on the object, since a missing member has no reader: its path names the
// object and the message names the key.
JsonReader JsonObjectReader::requiredMember(std::string_view key) const {
  auto found = member(key);
  if (!found) object_.fail("No value associated with key \"" + std::string(key) + "\".");
  return *found;
}

// MARK: JsonDocument

JsonDocument::JsonDocument() = default;
JsonDocument::JsonDocument(JsonDocument&&) noexcept = default;
// Moving a document passes on the heap tree and options without relocating them, so readers taken
// before the move keep pointing at live data. Assigning over a document frees the tree it held,
// and readers of that tree must no longer be used.
JsonDocument& JsonDocument::operator=(JsonDocument&&) noexcept = default;
JsonDocument::~JsonDocument() = default;

JsonDocument JsonDocument::parse(std::string_view bytes, JsonDecodingOptions options) {
  if (nestingExceeds(bytes, kMaxDepth)) {
    throw JSONDecodingError("", "The given data was not valid JSON: nesting deeper than 512 levels.");
  }
  JsonDocument document;
  // Kept on the heap because readers store the address of the options, which has to survive the
  // return of this document.
  document.options_ = std::make_unique<JsonDecodingOptions>(options);
  try {
    document.json_ = std::make_unique<nlohmann::json>(nlohmann::json::parse(bytes.begin(), bytes.end()));
  } catch (const nlohmann::json::exception& error) {
    // The parser's own exceptions are turned into the one error type callers expect; the path is
    // empty because no value exists yet.
    throw JSONDecodingError("", std::string("The given data was not valid JSON: ") + error.what());
  }
  return document;
}

// Needs a document that came from parse(): a default-constructed or moved-from one has no tree to
// point to.
JsonReader JsonDocument::root() const { return JsonReader(*json_, *options_); }

}  // namespace vorn
