// The lexicon's entries and aliases: the two queries, the conversion of rows into
// entries, and every write of the two tables.

#include <algorithm>
#include <unordered_map>

#include "Database/AppDatabase.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Models/CanonicalText.hpp"
#include "Models/Lexicon/LexiconReading.hpp"

namespace vorn {

namespace {

// Keeps lexicon entries unique by trimmed surface and scope text, and aliases unique by entry and
// trimmed text. Reads fetch the entry records in the wanted order and pass them to hydrate, which
// attaches the aliases with one further query. Writes look for an existing row before inserting;
// aliases are added or counted through touchAlias, where a rejection outlasts later active
// touches. An entry starts in its given scope and can be promoted to the global one, merging into
// a global entry of the same surface if there is one.
constexpr std::string_view kActive = "active";
constexpr std::string_view kRejected = "rejected";

std::string trimmedText(std::string_view text) {
  return std::string(detail::trimmed(text, detail::TrimSet::blanksAndLineBreaks));
}

// A JSON array of the ids, bound as one argument and read back with json_each: a list of
// any length costs one bound variable.
std::string idList(const std::vector<std::int64_t>& ids) {
  // For example {3, 7, 12} becomes "[3,7,12]", and an empty list "[]", which json_each reads as no
  // rows.
  std::string json = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) json += ',';
    json += std::to_string(ids[i]);
  }
  return json + "]";
}

std::optional<LexiconEntryRecord> entryRecord(Connection& db, std::int64_t id) {
  return db.fetchRecord<LexiconEntryRecord>("SELECT * FROM lexicon_entries WHERE id = ?", {id});
}

// The entry of an exact surface and scope text; of several (which the writes never make),
// the oldest.
std::optional<LexiconEntryRecord> entryRecord(Connection& db, const std::string& surface, const std::string& scope) {
  return db.fetchRecord<LexiconEntryRecord>(
      "SELECT * FROM lexicon_entries WHERE surface = ? AND scope = ? ORDER BY id LIMIT 1", {surface, scope});
}

}  // namespace

// MARK: Queries

std::vector<LexiconEntry> AppDatabase::lexiconEntries(const std::optional<UUID>& meetingID) const {
  // Gives the entries that apply to one meeting, its own and the global ones together; without a
  // meeting, the global ones alone. Starred entries come first, then the most often hit, and the
  // id settles ties so the order is stable.
  return writer->read([&](Connection& db) {
    // The meeting's scope text, or one no row can hold, so one statement serves both cases.
    const std::string meetingScope = meetingID ? LexiconScope::ofMeeting(*meetingID).raw() : std::string("global");
    return hydrate(db, db.fetchRecords<LexiconEntryRecord>(
                           "SELECT * FROM lexicon_entries WHERE scope IN (?, 'global')\n"
                           "ORDER BY starred DESC, hit_count DESC, id ASC",
                           {meetingScope}));
  });
}

std::vector<LexiconEntry> AppDatabase::allLexiconEntries() const {
  return writer->read([&](Connection& db) {
    return hydrate(db, db.fetchRecords<LexiconEntryRecord>(
                           "SELECT * FROM lexicon_entries ORDER BY starred DESC, hit_count DESC, updated_at DESC"));
  });
}

// Turns records into entries and keeps their order. A record without an id is skipped, as no alias
// could refer to it. All aliases are fetched in one query and grouped by entry, which avoids a
// query per entry.
std::vector<LexiconEntry> AppDatabase::hydrate(Connection& db, const std::vector<LexiconEntryRecord>& records) {
  std::vector<std::int64_t> ids;
  ids.reserve(records.size());
  for (const auto& r : records)
    if (r.id) ids.push_back(*r.id);
  if (ids.empty()) return {};

  std::unordered_map<std::int64_t, std::vector<LexiconAlias>> aliases;
  db.cachedStatement(
        "SELECT entry_id, alias, status, seen_count FROM lexicon_aliases\n"
        "WHERE entry_id IN (SELECT value FROM json_each(?))")
      .forEachRow({idList(ids)}, [&](const Row& row) {
        auto alias = LexiconAliasRecord::fromRow(row);
        // A status text other than "rejected" reads as active.
        aliases[alias.entryId].push_back(LexiconAlias{
            .alias = std::move(alias.alias),
            .status = alias.status == kRejected ? LexiconAlias::Status::rejected : LexiconAlias::Status::active,
            .seenCount = alias.seenCount});
      });

  std::vector<LexiconEntry> entries;
  entries.reserve(ids.size());
  for (const auto& r : records) {
    if (!r.id) continue;
    std::vector<LexiconAlias> own;
    // The list is moved out of the map, so each record id may appear only once; a repeat would
    // find its aliases gone.
    if (auto found = aliases.find(*r.id); found != aliases.end()) own = std::move(found->second);
    if (own.size() > 1) {
      // Ordered by the code points of the composed form: "Beta" < "Zeta" < "alpha".
      std::vector<std::pair<std::string, LexiconAlias>> keyed;
      keyed.reserve(own.size());
      // The composed form is computed once per alias rather than in every comparison. It is read
      // before the alias is moved, since the move happens only when the pair is built.
      for (auto& a : own) keyed.emplace_back(canonicalForm(a.alias), std::move(a));
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      own.clear();
      for (auto& [key, a] : keyed) own.push_back(std::move(a));
    }
    // A stored source or scope that cannot be parsed falls back to manual or to the default scope,
    // so the entry is still listed.
    entries.emplace_back(*r.id, r.surface, r.reading, r.lang,
                         fromRawValue<LexiconSource>(r.source).value_or(LexiconSource::manual),
                         LexiconScope::fromRaw(r.scope).value_or(LexiconScope()), r.starred, r.hitCount, r.lastHitAt,
                         r.createdAt, r.updatedAt, std::move(own));
  }
  return entries;
}

// MARK: Writes

std::optional<LexiconEntry> AppDatabase::upsertLexiconEntry(std::string_view surface,
                                                            const std::optional<std::string>& alias,
                                                            const std::optional<std::string>& lang,
                                                            LexiconSource source, const LexiconScope& scope,
                                                            std::optional<bool> starred, Date now) const {
  const std::string trimmedSurface = trimmedText(surface);
  // A surface of blanks alone makes no entry, and the caller gets none back.
  if (trimmedSurface.empty()) return std::nullopt;
  const std::optional<std::string> trimmedAlias = alias ? std::optional(trimmedText(*alias)) : std::nullopt;
  const std::string scopeText = scope.raw();

  // Lookup, insert or update, alias and read-back share one write, so no other write can add the
  // same surface in between.
  return writer->write([&](Connection& db) {
    std::int64_t id = 0;
    if (auto existing = entryRecord(db, trimmedSurface, scopeText)) {
      id = *existing->id;
      // An existing entry keeps its reading, language, source and hits; only the star and the date
      // change, and the star only when the caller gave one.
      db.execute("UPDATE lexicon_entries SET starred = ?, updated_at = ? WHERE id = ?",
                 {starred.value_or(existing->starred), now, id});
    } else {
      // Without a given language, a surface holding any Han character counts as "zh" and every
      // other one as "en".
      LexiconEntryRecord record{
          .id = std::nullopt,
          .surface = trimmedSurface,
          .reading = LexiconReading::of(trimmedSurface),
          .lang = lang.value_or(LexiconReading::containsHan(trimmedSurface) ? "zh" : "en"),
          .source = std::string(rawValue(source)),
          .scope = scopeText,
          .starred = starred.value_or(false),
          .hitCount = 0,
          .lastHitAt = std::nullopt,
          .createdAt = now,
          .updatedAt = now,
      };
      record.insert(db);
      // The insert fills in the record's id, which the alias and the read-back below need.
      id = *record.id;
    }
    // An alias that is blank or equal to the surface in composed form would correct nothing, so it
    // is dropped.
    if (trimmedAlias && !trimmedAlias->empty() && !canonicallyEqual(*trimmedAlias, trimmedSurface))
      touchAlias(db, id, *trimmedAlias, kActive);
    // Read back, so the dates are what the library holds (milliseconds).
    return std::optional(hydrate(db, {*entryRecord(db, id)}).front());
  });
}

// Records one sighting of an alias: a new one starts at a count of 1 with the given status, a
// known one is counted up. It opens no write of its own, so callers must already be inside one.
void AppDatabase::touchAlias(Connection& db, std::int64_t entryID, std::string_view alias, std::string_view status) {
  const std::string text = trimmedText(alias);
  if (text.empty()) return;
  auto current =
      db.fetchOne<std::string>("SELECT status FROM lexicon_aliases WHERE entry_id = ? AND alias = ?", {entryID, text});
  if (current) {
    // A touch can reject an active alias, never reactivate a rejected one.
    const std::string_view newStatus = status == kRejected ? kRejected : std::string_view(*current);
    // For example an active alias seen 2 times and touched as rejected becomes rejected with 3; a
    // later active touch makes that 4, still rejected.
    db.execute(
        "UPDATE lexicon_aliases SET seen_count = seen_count + 1, status = ?\n"
        "WHERE entry_id = ? AND alias = ?",
        {newStatus, entryID, text});
  } else {
    db.insert(LexiconAliasRecord{.entryId = entryID, .alias = text, .status = std::string(status), .seenCount = 1});
  }
}

// Sets the status without counting a sighting. The alias must match the stored text exactly, as it
// is not trimmed here; an unknown pair changes nothing.
void AppDatabase::rejectLexiconAlias(std::int64_t entryID, const std::string& alias) const {
  writer->write([&](Connection& db) {
    db.execute("UPDATE lexicon_aliases SET status = 'rejected' WHERE entry_id = ? AND alias = ?", {entryID, alias});
  });
}

void AppDatabase::deleteLexiconEntry(std::int64_t id) const {
  writer->write([&](Connection& db) { db.execute("DELETE FROM lexicon_entries WHERE id = ?", {id}); });
}

void AppDatabase::setLexiconStarred(std::int64_t id, bool starred, Date now) const {
  writer->write([&](Connection& db) {
    db.execute("UPDATE lexicon_entries SET starred = ?, updated_at = ? WHERE id = ?", {starred, now, id});
  });
}

// Makes a meeting's entry apply everywhere. An unknown or already global entry is left as it is.
void AppDatabase::promoteLexiconEntry(std::int64_t id, Date now) const {
  writer->write([&](Connection& db) {
    auto entry = entryRecord(db, id);
    if (!entry || entry->scope == "global") return;
    // Read before either branch, because the merge deletes the entry these aliases belong to.
    auto aliases =
        db.fetchRecords<LexiconAliasRecord>("SELECT * FROM lexicon_aliases WHERE entry_id = ? ORDER BY rowid", {id});
    if (auto global = entryRecord(db, entry->surface, "global")) {
      // Only the aliases move; the global entry keeps its own star, hits and dates.
      for (const auto& a : aliases) touchAlias(db, *global->id, a.alias, a.status);
      db.execute("DELETE FROM lexicon_entries WHERE id = ?", {id});
    } else {
      // With no global twin the row itself changes scope, so its id, aliases, star and hits stay.
      db.execute("UPDATE lexicon_entries SET scope = 'global', updated_at = ? WHERE id = ?", {now, id});
    }
  });
}

// Counts one hit per listed id in a single write. A repeated id counts each time: {4, 4, 9} adds 2
// to entry 4 and 1 to entry 9. The update date is left alone, since a hit is no edit.
void AppDatabase::noteLexiconHits(const std::vector<std::int64_t>& ids, Date now) const {
  if (ids.empty()) return;
  writer->write([&](Connection& db) {
    for (std::int64_t id : ids) {
      db.execute(
          "UPDATE lexicon_entries SET hit_count = hit_count + 1, last_hit_at = ?\n"
          "WHERE id = ?",
          {now, id});
    }
  });
}

}  // namespace vorn
