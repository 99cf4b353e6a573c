#pragma once
// The lexicon's values: a proper noun (LexiconEntry) with the forms speech recognition
// misheard it as (LexiconAlias), and the reduced form the summary prompts receive
// (LexiconTerm). Plain values; the library's rows are separate record types.
//
// Equality compares every field in declaration order, texts under canonical equivalence
// and lists element by element in order (so alias order counts); hashing agrees with it.
//
// JSON, keys the field names in declaration order: an entry writes every key and leaves
// "lastHitAt" out when absent; reading requires every key but "lastHitAt" ("reading" and
// "lang" are taken as they stand, no default applies). An alias writes and requires
// "alias", "status" and "seenCount". Dates take the form the encoder or decoder is set
// to. LexiconTerm has no JSON form.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/JSON/RawValueEnum.hpp"
#include "Models/Lexicon/LexiconScope.hpp"
#include "Models/Lexicon/LexiconSource.hpp"

namespace vorn {

struct LexiconAlias {
  enum class Status {
    active,    // replaced by the surface when found
    rejected,  // the user said this pair is wrong; never turns active again
  };

  std::string alias{};  // as recognition wrote it
  Status status = Status::active;
  std::int64_t seenCount = 1;  // how often the pair was recorded

  friend bool operator==(const LexiconAlias& a, const LexiconAlias& b);
};

template <>
struct RawValues<LexiconAlias::Status> {
  static constexpr std::array<std::string_view, 2> texts{"active", "rejected"};
};

struct LexiconEntry {
  std::int64_t id = 0;      // the library row's id
  std::string surface;      // the proper noun as it must be written
  std::string reading;      // LexiconReading::of(surface) unless given otherwise
  std::string lang;         // "zh" or "en" when derived
  LexiconSource source = LexiconSource::manual;
  LexiconScope scope;
  bool starred = false;     // chosen for every meeting, before the others
  std::int64_t hitCount = 0;  // times chosen for a meeting in which it really occurred
  std::optional<Date> lastHitAt;
  Date createdAt;
  Date updatedAt;
  std::vector<LexiconAlias> aliases;  // in the order given

  // Every field. An absent reading is the surface's reading; an absent language is "zh"
  // when the surface holds a Han character, else "en". Given ones (even empty) are kept.
  LexiconEntry(std::int64_t id, std::string surface, std::optional<std::string> reading,
               std::optional<std::string> lang, LexiconSource source, LexiconScope scope, bool starred,
               std::int64_t hitCount, std::optional<Date> lastHitAt, Date createdAt, Date updatedAt,
               std::vector<LexiconAlias> aliases);

  // The texts of the active aliases, in order.
  std::vector<std::string> activeAliases() const;
  // Two or more rejected aliases.
  bool isLowQuality() const;

  friend bool operator==(const LexiconEntry& a, const LexiconEntry& b);
};

// An entry as the summary and board prompts see it.
struct LexiconTerm {
  std::string surface;
  std::vector<std::string> aliases;  // the entry's active aliases, in order

  friend bool operator==(const LexiconTerm& a, const LexiconTerm& b);
};

VORN_JSON_CODING(LexiconAlias);
VORN_JSON_CODING(LexiconEntry);

}  // namespace vorn

template <>
struct std::hash<vorn::LexiconAlias> {
  std::size_t operator()(const vorn::LexiconAlias& alias) const noexcept;
};
template <>
struct std::hash<vorn::LexiconEntry> {
  std::size_t operator()(const vorn::LexiconEntry& entry) const noexcept;
};
template <>
struct std::hash<vorn::LexiconTerm> {
  std::size_t operator()(const vorn::LexiconTerm& term) const noexcept;
};
