#pragma once
// JsonCoding<T>: how one type is written to and read from JSON. This is the header model
// code includes. Specialise it for a type with
//
//   template <> struct JsonCoding<EvidenceRef> {
//     static void encode(JsonWriter& out, const EvidenceRef& value);
//     static EvidenceRef decode(const JsonReader& in);
//   };
//
// and write the two functions a line per field:
//
//   void JsonCoding<EvidenceRef>::encode(JsonWriter& out, const EvidenceRef& e) {
//     out.writeObject([&](JsonObjectWriter& o) {
//       o.field("startMs", e.startMs);
//       o.field("endMs", e.endMs);
//     });
//   }
//   EvidenceRef JsonCoding<EvidenceRef>::decode(const JsonReader& in) {
//     const auto o = in.object();
//     return EvidenceRef{.startMs = o.required<std::int64_t>("startMs"),
//                        .endMs = o.required<std::int64_t>("endMs")};
//   }
//
// Provided here: std::string, std::int64_t, double, float, bool, UUID, Date, and
// std::vector<T> and std::map<std::string, T> of any coded T. Enumerations with raw texts get theirs from
// RawValueEnum.hpp. encodeJSON / decodeJSON run a whole document.

#include <cstdint>
#include <climits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/JsonReader.hpp"
#include "Infra/JSON/JsonWriter.hpp"

namespace vorn {

template <class T>
struct JsonCoding;

// Declares the specialisation for a type coded in its own .cpp: VORN_JSON_CODING(Meeting);
#define VORN_JSON_CODING(Type)                              \
  template <>                                               \
  struct JsonCoding<Type> {                                 \
    static void encode(JsonWriter& out, const Type& value); \
    static Type decode(const JsonReader& in);               \
  }

template <>
struct JsonCoding<std::string> {
  static void encode(JsonWriter& out, const std::string& value) { out.writeString(value); }
  static std::string decode(const JsonReader& in) { return in.string(); }
};

template <>
struct JsonCoding<std::string_view> {
  static void encode(JsonWriter& out, std::string_view value) { out.writeString(value); }
};

template <>
struct JsonCoding<std::int64_t> {
  static void encode(JsonWriter& out, std::int64_t value) { out.writeInteger(value); }
  static std::int64_t decode(const JsonReader& in) { return in.integer(); }
};

// Plain ints (colour slots and the like written from literals); read back only when they fit.
template <>
struct JsonCoding<int> {
  static void encode(JsonWriter& out, int value) { out.writeInteger(value); }
  static int decode(const JsonReader& in) {
    const std::int64_t value = in.integer();
    if (value < INT32_MIN || value > INT32_MAX) in.fail("Number does not fit in a 32-bit integer.");
    return static_cast<int>(value);
  }
};

template <>
struct JsonCoding<double> {
  static void encode(JsonWriter& out, double value) { out.writeNumber(value); }
  static double decode(const JsonReader& in) { return in.number(); }
};

template <>
struct JsonCoding<float> {
  static void encode(JsonWriter& out, float value) { out.writeFloat(value); }
  static float decode(const JsonReader& in) { return in.float32(); }
};

template <>
struct JsonCoding<bool> {
  static void encode(JsonWriter& out, bool value) { out.writeBool(value); }
  static bool decode(const JsonReader& in) { return in.boolean(); }
};

template <>
struct JsonCoding<UUID> {
  static void encode(JsonWriter& out, const UUID& value) { out.writeUUID(value); }
  static UUID decode(const JsonReader& in) { return in.uuid(); }
};

template <>
struct JsonCoding<Date> {
  static void encode(JsonWriter& out, Date value) { out.writeDate(value); }
  static Date decode(const JsonReader& in) { return in.date(); }
};

// A list is an array (an empty list an empty array); one bad element fails the list.
template <class T>
struct JsonCoding<std::vector<T>> {
  static void encode(JsonWriter& out, const std::vector<T>& values) {
    out.beginArray();
    for (const T& value : values) JsonCoding<T>::encode(out, value);
    out.endArray();
  }
  static std::vector<T> decode(const JsonReader& in) {
    const std::size_t count = in.arraySize();
    std::vector<T> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) values.push_back(JsonCoding<T>::decode(in.element(i)));
    return values;
  }
};

// A map with text keys is an object, one member per entry (an empty map an empty
// object); one bad member fails the map.
template <class T>
struct JsonCoding<std::map<std::string, T>> {
  static void encode(JsonWriter& out, const std::map<std::string, T>& values) {
    out.beginObject();
    for (const auto& [key, value] : values) {
      out.writeKey(key);
      JsonCoding<T>::encode(out, value);
    }
    out.endObject();
  }
  static std::map<std::string, T> decode(const JsonReader& in) {
    const JsonObjectReader members = in.object();
    std::map<std::string, T> values;
    for (std::string& key : members.keys()) {
      T value = JsonCoding<T>::decode(members.requiredMember(key));
      values.emplace(std::move(key), std::move(value));
    }
    return values;
  }
};

// MARK: Object members

template <class T>
void JsonObjectWriter::field(std::string_view key, const T& value) {
  writer_.writeKey(key);
  JsonCoding<T>::encode(writer_, value);
}

template <class T>
void JsonObjectWriter::field(std::string_view key, const std::optional<T>& value) {
  if (value) field(key, *value);
}

template <class T>
T JsonObjectReader::required(std::string_view key) const {
  const JsonReader value = requiredMember(key);
  return JsonCoding<T>::decode(value);
}

template <class T>
std::optional<T> JsonObjectReader::optional(std::string_view key) const {
  const auto value = member(key);
  if (!value || value->isNull()) return std::nullopt;
  return JsonCoding<T>::decode(*value);
}

// MARK: Whole documents

// The compact bytes of `value`; throws JSONEncodingError for a value JSON cannot carry.
template <class T>
std::string encodeJSON(const T& value, JsonEncodingOptions options = {}) {
  JsonWriter writer(options);
  JsonCoding<T>::encode(writer, value);
  return std::move(writer).take();
}

// The value of a whole document; throws JSONDecodingError.
template <class T>
T decodeJSON(std::string_view bytes, JsonDecodingOptions options = {}) {
  const JsonDocument document = JsonDocument::parse(bytes, options);
  return JsonCoding<T>::decode(document.root());
}

}  // namespace vorn
