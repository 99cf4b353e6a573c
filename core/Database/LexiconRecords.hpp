#pragma once
// The rows of the lexicon: `lexicon_entries` (one proper noun in one scope) and
// `lexicon_aliases` (one misheard form of an entry, addressed by entry id and text).
// The three date columns are declared INTEGER but hold the library's date text, which
// is what records write and read. Plain values; the conversion to LexiconEntry is
// AppDatabase::hydrate.

#include <cstdint>
#include <optional>
#include <string>

#include "Database/Connection.hpp"

namespace vorn {

struct LexiconEntryRecord {
  static constexpr const char* databaseTableName = "lexicon_entries";

  std::optional<std::int64_t> id;  // none until inserted (AUTOINCREMENT: ids are never reused)
  std::string surface;             // trimmed
  std::optional<std::string> reading;
  std::string lang;
  std::string source;  // a LexiconSource raw value
  std::string scope;   // a LexiconScope raw form
  bool starred = false;
  std::int64_t hitCount = 0;
  std::optional<Date> lastHitAt;
  Date createdAt;
  Date updatedAt;

  // Inserts the row and takes its new id.
  void insert(Connection& db);

  static LexiconEntryRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const LexiconEntryRecord&, const LexiconEntryRecord&) = default;
};

struct LexiconAliasRecord {
  static constexpr const char* databaseTableName = "lexicon_aliases";

  std::int64_t entryId = 0;
  std::string alias;   // trimmed, never empty
  std::string status;  // "active" or "rejected"
  std::int64_t seenCount = 1;

  static LexiconAliasRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const LexiconAliasRecord&, const LexiconAliasRecord&) = default;
};

}  // namespace vorn
