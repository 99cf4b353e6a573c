#pragma once
// Whether a lexicon entry applies to every meeting or belongs to one. Each case is a
// struct named after it; two scopes are equal when both are global or both name the same
// meeting.
//
// Raw form (the text the library stores and queries compare): "global", or "meeting:"
// followed by the meeting's upper-case hyphenated UUID. Parsing is exact: no trimming,
// "Global" or "meeting:" with anything but a UUID after it is no scope.
//
// JSON: an object with exactly one key, the case name: {"global":{}} or
// {"meeting":{"_0":"<UUID>"}}. Reading counts only those two keys (others are ignored);
// zero or both fail with "Invalid number of keys found, expected one.".

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct LexiconScope {
  struct global {
    friend bool operator==(const global&, const global&) = default;
  };
  struct meeting {
    UUID id{};
    friend bool operator==(const meeting&, const meeting&) = default;
  };
  using Case = std::variant<global, meeting>;

  Case value{};

  LexiconScope() = default;  // global
  template <class C>
    requires(std::is_same_v<std::remove_cvref_t<C>, global> || std::is_same_v<std::remove_cvref_t<C>, meeting>)
  LexiconScope(C&& scope) : value(std::forward<C>(scope)) {}

  static LexiconScope ofMeeting(const UUID& id) { return meeting{id}; }

  // The raw form, and the scope of a raw form (none when it does not parse).
  std::string raw() const;
  static std::optional<LexiconScope> fromRaw(std::string_view raw);

  // The meeting of a meeting scope; none for global.
  std::optional<UUID> meetingID() const;
  bool isGlobal() const { return std::holds_alternative<global>(value); }

  friend bool operator==(const LexiconScope&, const LexiconScope&) = default;
};

VORN_JSON_CODING(LexiconScope);

}  // namespace vorn

template <>
struct std::hash<vorn::LexiconScope> {
  std::size_t operator()(const vorn::LexiconScope& scope) const noexcept;
};
