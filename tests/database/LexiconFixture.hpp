#pragma once
// A small lexicon to test against, and a one-line description of what the tables hold.

#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "LibraryFixture.hpp"

namespace vorn::fixture {

// Every entry in id order as "surface|scope|lang|source|starred|hits|alias:status:seen,…"
// with its aliases in stored order; a meeting scope shows as "meeting".
inline std::vector<std::string> describeLexicon(const AppDatabase& db) {
  return db.writer->read([](Connection& c) {
    std::vector<std::string> lines;
    for (const auto& e : c.fetchRecords<LexiconEntryRecord>("SELECT * FROM lexicon_entries ORDER BY id")) {
      std::string line = e.surface + "|" + (e.scope.starts_with("meeting:") ? "meeting" : e.scope) + "|" + e.lang +
                         "|" + e.source + "|" + (e.starred ? "1" : "0") + "|" + std::to_string(e.hitCount) + "|";
      bool first = true;
      for (const auto& a : c.fetchRecords<LexiconAliasRecord>(
               "SELECT * FROM lexicon_aliases WHERE entry_id = ? ORDER BY rowid", {*e.id})) {
        line += (first ? "" : ",") + a.alias + ":" + a.status + ":" + std::to_string(a.seenCount);
        first = false;
      }
      lines.push_back(line);
    }
    return lines;
  });
}

// Inserts an entry row as given, bypassing the writes' rules (bad scopes, NULL readings).
inline std::int64_t insertEntryRow(const AppDatabase& db, LexiconEntryRecord record) {
  return db.writer->write([&](Connection& c) {
    record.insert(c);
    return *record.id;
  });
}

inline LexiconEntryRecord entryRow(std::string surface, std::string scope = "global", bool starred = false,
                                   std::int64_t hits = 0, long long updatedMs = 0) {
  return LexiconEntryRecord{.id = std::nullopt,
                            .surface = std::move(surface),
                            .reading = std::nullopt,
                            .lang = "en",
                            .source = "manual",
                            .scope = std::move(scope),
                            .starred = starred,
                            .hitCount = hits,
                            .lastHitAt = std::nullopt,
                            .createdAt = at(0),
                            .updatedAt = at(updatedMs)};
}

inline void insertAliasRow(const AppDatabase& db, std::int64_t entryID, std::string alias, std::string status = "active",
                           std::int64_t seen = 1) {
  db.writer->write([&](Connection& c) {
    c.insert(LexiconAliasRecord{.entryId = entryID, .alias = std::move(alias), .status = std::move(status), .seenCount = seen});
  });
}

}  // namespace vorn::fixture
