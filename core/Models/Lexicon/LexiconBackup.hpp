#pragma once
// The lexicon backup document: a user's whole lexicon carried from one library into
// another. It holds each proper noun with its reading, language, source, star and both
// kinds of alias; no ids, scopes, hits, dates or counts (every imported entry is global).
//
// The document is one JSON object {"entries":[…],"version":1}; each item writes the
// optional keys it has ("reading", "lang", "source", "starred", "aliases", "rejected")
// and never null. Reading requires an integer "version" (its value is not examined) and
// an "entries" array, each item a string "surface"; optional keys may be missing or null;
// every present key must have its type; unknown keys are ignored at every level.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"

namespace vorn {

struct LexiconBackup {
  static constexpr std::int64_t currentVersion = 1;

  struct Item {
    std::string surface;
    std::optional<std::string> reading{};
    std::optional<std::string> lang{};
    std::optional<std::string> source{};  // a LexiconSource raw value, as found
    std::optional<bool> starred{};
    std::optional<std::vector<std::string>> aliases{};   // active aliases
    std::optional<std::vector<std::string>> rejected{};  // rejected aliases

    friend bool operator==(const Item&, const Item&) = default;
  };

  std::int64_t version = currentVersion;
  std::vector<Item> entries;

  // The file's bytes: pretty-printed UTF-8 JSON with the keys of every object sorted
  // ("aliases", "lang", …, "surface"; "entries", "version"). Text that is not valid
  // UTF-8 is written as U+FFFD. Throws JSONEncodingError only for what JSON cannot hold.
  std::string documentBytes() const;
  // The backup of a whole document; throws JSONDecodingError when it is not one.
  static LexiconBackup fromDocument(std::string_view bytes);

  friend bool operator==(const LexiconBackup&, const LexiconBackup&) = default;
};

VORN_JSON_CODING(LexiconBackup::Item);
VORN_JSON_CODING(LexiconBackup);

}  // namespace vorn
