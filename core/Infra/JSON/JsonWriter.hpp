#pragma once
// The compact JSON writer of the model types' JSON forms. It writes its own bytes:
//   - no white space anywhere, no line break at the end;
//   - strings: '"' and '\' escaped with a backslash; the control characters U+0008,
//     U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, every other one below U+0020
//     as \u00XX (lower-case hex); '/' as "\/" only when `escapeSlashes` is set; all other
//     characters, non-ASCII ones included, as their UTF-8 bytes. A byte sequence that is
//     not valid UTF-8 is written as U+FFFD, so the output is always valid JSON;
//   - integers in decimal; doubles as the shortest text that reads back as the same
//     double (std::to_chars), floats as the shortest text of the 32-bit value; a
//     non-finite number is never written: it throws JSONEncodingError;
//   - dates as set by `dates` (see JsonDateEncoding).
// Keys are written in the order the caller gives them, or in ascending UTF-8 byte order of
// every object when `sortedKeys` is set.
//
// A writer is a single-threaded, single-use builder. Typed values go through JsonCoding
// (JsonCoding.hpp), which is what model code calls; the primitives below are its bricks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

enum class JsonDateEncoding {
  // A number: seconds since 2001-01-01T00:00:00Z (the voiceprint file, stored bodies).
  secondsSinceReferenceDate,
  // An ISO 8601 internet date-time in UTC, whole seconds, e.g. "2025-03-01T08:30:00Z"; a
  // fraction of a second is dropped.
  iso8601,
};

struct JsonEncodingOptions {
  JsonDateEncoding dates = JsonDateEncoding::secondsSinceReferenceDate;
  bool sortedKeys = false;
  bool escapeSlashes = false;
};

// A value that JSON cannot carry: a non-finite number, or a date outside the years 0000
// to 9999 under ISO 8601. The whole encoding fails; no partial document is returned.
class JSONEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonObjectWriter;

class JsonWriter {
 public:
  explicit JsonWriter(JsonEncodingOptions options = {});

  const JsonEncodingOptions& options() const { return options_; }

  void writeNull();
  void writeBool(bool value);
  void writeInteger(std::int64_t value);
  void writeNumber(double value);  // throws JSONEncodingError when not finite
  void writeFloat(float value);    // throws JSONEncodingError when not finite
  void writeString(std::string_view utf8);
  void writeUUID(const UUID& id);  // upper-case 36-character text
  void writeDate(Date date);       // as options().dates says

  // Structure. Inside an object every value is preceded by writeKey.
  void beginObject();
  void writeKey(std::string_view key);
  void endObject();
  void beginArray();
  void endArray();

  // beginObject, body(JsonObjectWriter&), endObject.
  template <class Body>
  void writeObject(Body&& body);

  const std::string& bytes() const { return out_; }
  std::string take() && { return std::move(out_); }

 private:
  struct Member {
    std::size_t begin;  // offset of the key's opening quote
    std::string key;
  };
  struct Frame {
    bool isObject;
    std::size_t count = 0;
    std::size_t begin = 0;        // offset just after the opening bracket
    std::vector<Member> members;  // kept only when keys are sorted
  };

  void beforeValue();
  void appendEscaped(std::string_view utf8);
  void sortMembers(Frame& frame);

  JsonEncodingOptions options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool afterKey_ = false;
};

// The members of one object being written; see JsonCoding.hpp for `field`.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(JsonWriter& writer) : writer_(writer) {}

  // Writes the key and the value through JsonCoding<T>.
  template <class T>
  void field(std::string_view key, const T& value);
  // An absent optional leaves the key out (never null).
  template <class T>
  void field(std::string_view key, const std::optional<T>& value);
  void field(std::string_view key, const char* value) { field(key, std::string_view(value)); }

  JsonWriter& writer() { return writer_; }

 private:
  JsonWriter& writer_;
};

template <class Body>
void JsonWriter::writeObject(Body&& body) {
  beginObject();
  JsonObjectWriter members(*this);
  body(members);
  endObject();
}

}  // namespace vorn
