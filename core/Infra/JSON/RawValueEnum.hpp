#pragma once
// Enumerations whose cases have raw texts (the case names): their JSON form is that text,
// and reading any other text fails, also under an optional key. Declare one with
//
//   enum class LiveTrack { microphone, system };
//   template <> struct RawValues<LiveTrack> {
//     static constexpr std::array<std::string_view, 2> texts{"microphone", "system"};
//   };
//
// where texts[i] is the raw text of the case with underlying value i (cases numbered
// 0, 1, 2, ... in declaration order). Then rawValue(x), fromRawValue<E>(text),
// allCases<E>() and the JSON coding come for free.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

template <class E>
struct RawValues;

template <class E>
concept RawValueEnumeration = std::is_enum_v<E> && requires { RawValues<E>::texts; };

// The case's raw text; empty for a value that names no case.
template <RawValueEnumeration E>
constexpr std::string_view rawValue(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < RawValues<E>::texts.size() ? RawValues<E>::texts[index] : std::string_view();
}

// The case whose raw text equals `text` exactly (case-sensitive), or none.
template <RawValueEnumeration E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
  for (std::size_t i = 0; i < RawValues<E>::texts.size(); ++i) {
    if (RawValues<E>::texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every case in declaration order.
template <RawValueEnumeration E>
const std::vector<E>& allCases() {
  static const std::vector<E> cases = [] {
    std::vector<E> all;
    for (std::size_t i = 0; i < RawValues<E>::texts.size(); ++i) all.push_back(static_cast<E>(i));
    return all;
  }();
  return cases;
}

template <RawValueEnumeration E>
struct JsonCoding<E> {
  static void encode(JsonWriter& out, E value) { out.writeString(rawValue(value)); }
  static E decode(const JsonReader& in) {
    const std::string_view text = in.stringView();
    const auto value = fromRawValue<E>(text);
    if (!value) in.fail("Cannot initialize from invalid raw value \"" + std::string(text) + "\".");
    return *value;
  }
};

}  // namespace vorn
