/*
 * Maps lexicon entries and aliases to and from database rows by column name. The fromRow and
 * databaseColumns of a record mirror each other, so a column changed in one must change in the
 * other.
 */
#include "Database/LexiconRecords.hpp"

namespace vorn {

void LexiconEntryRecord::insert(Connection& db) {
  db.insert(*this);
  // Must directly follow the insert, since another insert on this connection would replace the
  // last row id. When the insert throws, id keeps its old value.
  id = db.lastInsertedRowID();
}

LexiconEntryRecord LexiconEntryRecord::fromRow(const Row& row) {
  return LexiconEntryRecord{
      .id = row.get<std::optional<std::int64_t>>("id"),
      .surface = row.get<std::string>("surface"),
      .reading = row.get<std::optional<std::string>>("reading"),
      .lang = row.get<std::string>("lang"),
      .source = row.get<std::string>("source"),
      .scope = row.get<std::string>("scope"),
      .starred = row.get<bool>("starred"),
      .hitCount = row.get<std::int64_t>("hit_count"),
      .lastHitAt = row.get<std::optional<Date>>("last_hit_at"),
      .createdAt = row.get<Date>("created_at"),
      .updatedAt = row.get<Date>("updated_at"),
  };
}

// An id of none is bound as NULL, for which SQLite picks the new key of an INTEGER PRIMARY KEY.
RecordColumns LexiconEntryRecord::databaseColumns() const {
  return {{"id", id},
          {"surface", surface},
          {"reading", reading},
          {"lang", lang},
          {"source", source},
          {"scope", scope},
          {"starred", starred},
          {"hit_count", hitCount},
          {"last_hit_at", lastHitAt},
          {"created_at", createdAt},
          {"updated_at", updatedAt}};
}

LexiconAliasRecord LexiconAliasRecord::fromRow(const Row& row) {
  return LexiconAliasRecord{
      .entryId = row.get<std::int64_t>("entry_id"),
      .alias = row.get<std::string>("alias"),
      .status = row.get<std::string>("status"),
      .seenCount = row.get<std::int64_t>("seen_count"),
  };
}

RecordColumns LexiconAliasRecord::databaseColumns() const {
  return {{"entry_id", entryId}, {"alias", alias}, {"status", status}, {"seen_count", seenCount}};
}

}  // namespace vorn
