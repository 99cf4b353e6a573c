// The lexicon backup: the whole lexicon out as a LexiconBackup, and a backup merged in.

#include "Database/AppDatabase.hpp"
#include "Infra/Text/TextTrimming.hpp"

namespace vorn {

// Copies the entries of all scopes into backup items, with the aliases split into active and
// rejected lists, and merges such items back through the ordinary upsert and touchAlias. Items are
// filled without a scope, and the import puts each one under the default scope, so two items with
// the same surface end in one entry. Merging removes nothing from the library.
LexiconBackup AppDatabase::exportLexicon() const {
  LexiconBackup backup{.version = LexiconBackup::currentVersion, .entries = {}};
  for (const auto& entry : allLexiconEntries()) {
    LexiconBackup::Item item{.surface = entry.surface,
                             .reading = entry.reading,
                             .lang = entry.lang,
                             .source = std::string(rawValue(entry.source)),
                             .starred = entry.starred,
                             .aliases = std::vector<std::string>{},
                             .rejected = std::vector<std::string>{}};
    // Both lists were set to empty vectors above, so dereferencing them is valid.
    for (const auto& a : entry.aliases)
      (a.status == LexiconAlias::Status::rejected ? *item.rejected : *item.aliases).push_back(a.alias);
    backup.entries.push_back(std::move(item));
  }
  return backup;
}

std::int64_t AppDatabase::importLexicon(const LexiconBackup& backup, Date now) const {
  std::int64_t count = 0;
  for (const auto& item : backup.entries) {
    const std::string_view surface = detail::trimmed(item.surface, detail::TrimSet::blanksAndLineBreaks);
    if (surface.empty()) continue;
    const auto source = item.source ? fromRawValue<LexiconSource>(*item.source) : std::nullopt;
    // The item's reading is not used: a new entry derives its own, as a reading made by
    // another transform may differ.
    auto entry = upsertLexiconEntry(surface, std::nullopt, item.lang, source.value_or(LexiconSource::manual),
                                    LexiconScope(), item.starred, now);
    if (!entry) continue;
    const bool hasAliases = (item.aliases && !item.aliases->empty()) || (item.rejected && !item.rejected->empty());
    if (hasAliases) {
      // Active aliases go first, so one found in both lists ends up rejected. One the library has
      // already rejected stays so, and a known alias gains one sighting per import.
      writer->write([&](Connection& db) {
        if (item.aliases)
          for (const auto& alias : *item.aliases) touchAlias(db, entry->id, alias, "active");
        if (item.rejected)
          for (const auto& alias : *item.rejected) touchAlias(db, entry->id, alias, "rejected");
      });
    }
    // Counts the items merged, including those that only updated an existing entry; items with a
    // blank surface are left out.
    ++count;
  }
  return count;
}

}  // namespace vorn
