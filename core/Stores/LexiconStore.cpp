/*
 * Turns transcript edits into lexicon pairs and keeps the observable entry list in step with the
 * database. An edit passes through noteEdit(), which counts its pair in the log and may set
 * `suggestion`; accepting, ignoring or dismissing then settles it. Operations that change entries
 * write to the database first and call reload() afterwards, so `entries` shows what was stored,
 * not what was asked for. The pair log is never cached: each use decodes it from the defaults, and
 * write() stores it back whole.
 */
#include "Stores/LexiconStore.hpp"

#include <nlohmann/json.hpp>

#include "Infra/JSON/JsonWriter.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn {

namespace {

// A log past this many pairs is emptied when a new pair arrives; nothing else prunes it.
constexpr std::size_t kMaxLoggedPairs = 400;

// The log is a std::map, so pairs are written in key order and equal logs give equal bytes.
std::string encodePairLog(const LexiconStore::PairLog& log) {
  JsonWriter out;
  out.beginObject();
  for (const auto& [key, stat] : log) {
    out.writeKey(key);
    out.beginObject();
    out.writeKey("seen");
    out.writeInteger(stat.seen);
    out.writeKey("ignored");
    out.writeInteger(stat.ignored);
    out.endObject();
  }
  out.endObject();
  return std::move(out).take();
}

// The log of stored bytes; any flaw (not JSON, not an object, a pair without an integer
// "seen" or "ignored") makes the whole log read as empty.
LexiconStore::PairLog decodePairLog(const std::string& bytes) {
  // With exceptions turned off, bad bytes give a discarded value, which the next line tests.
  const auto json = nlohmann::json::parse(bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  LexiconStore::PairLog log;
  for (const auto& [key, value] : json.items()) {
    if (!value.is_object()) return {};
    const auto seen = value.find("seen");
    const auto ignored = value.find("ignored");
    if (seen == value.end() || ignored == value.end() || !seen->is_number_integer() || !ignored->is_number_integer())
      return {};
    log[key] = LexiconStore::PairStat{seen->get<std::int64_t>(), ignored->get<std::int64_t>()};
  }
  return log;
}

}  // namespace

// `defaults` must not be null, since pairLog() and write() dereference it; the database may be
// absent.
LexiconStore::LexiconStore(std::optional<AppDatabase> database, std::shared_ptr<UserDefaults> defaults)
    : database_(std::move(database)), defaults_(std::move(defaults)) {
  reload();
}

void LexiconStore::reload() {
  std::vector<LexiconEntry> all;
  if (database_) {
    try {
      all = database_->allLexiconEntries();
    } catch (const std::exception&) {
      // A failed read replaces the former entries with an empty list instead of keeping them.
      all.clear();
    }
  }
  entries.set(std::move(all));
}

// MARK: Learning from edits

void LexiconStore::noteEdit(const UUID& meetingID, const UUID& utteranceID, std::string_view oldText,
                            std::string_view newText) {
  if (!database_) return;
  // Taken before this edit is counted, so the tests below see only earlier edits.
  const PairLog log = pairLog();

  std::optional<LexiconLearning::Candidate> learned = LexiconLearning::candidate(oldText, newText, false);
  if (!learned) {
    // A pair that passes only as already seen counts only when it really was seen.
    learned = LexiconLearning::candidate(oldText, newText, true);
    if (!learned) return;
    const auto logged = log.find(learned->pairKey());
    // A logged pair can have seen 0: if the log was emptied while its suggestion was pending,
    // ignoring it stores seen 0, ignored 1.
    if (logged == log.end() || logged->second.seen <= 0) return;
  }

  const std::string key = learned->pairKey();
  PairStat stat;
  if (auto logged = log.find(key); logged != log.end()) stat = logged->second;
  // Counting comes before the checks below, so known and ignored pairs still gain a sighting. With
  // seen 2, ignored 1 the log becomes 3, 1 and the pair may be offered; with ignored 2 it is only
  // counted.
  write(PairStat{stat.seen + 1, stat.ignored}, key);

  if (stat.ignored > 1 || isKnown(*learned)) return;
  std::int64_t occurrences = 0;
  try {
    // With the surface, so that the count is the number of lines accepting changes.
    occurrences = database_->countLexiconOccurrences(meetingID, learned->alias, learned->surface);
  } catch (const std::exception&) {
    // A failed count does not hold back the suggestion; it is offered with 0 lines.
    occurrences = 0;
  }
  // Replaces a suggestion still pending from an earlier edit, without counting that one as
  // ignored.
  suggestion.set(Suggestion{*learned, meetingID, utteranceID, occurrences});
}

std::int64_t LexiconStore::acceptSuggestion() {
  if (!suggestion.value() || !database_) return 0;
  // A copy, because the meeting id is still needed after the suggestion is cleared below.
  const Suggestion accepted = *suggestion.value();
  const auto& pair = accepted.candidate;
  const Date now = Date::now();
  try {
    database_->upsertLexiconEntry(pair.surface, pair.alias, pair.lang, LexiconSource::correction, LexiconScope(),
                                  std::nullopt, now);
  } catch (const std::exception&) {
    // The replacement below still applies the pair the user accepted.
  }
  std::int64_t changed = 0;
  // An empty alias has no text to look for, and one canonically equal to the surface would change
  // nothing visible.
  if (!pair.alias.empty() && !canonicallyEqual(pair.alias, pair.surface)) {
    try {
      changed = database_->replaceLexiconOccurrences(accepted.meetingID, pair.alias, pair.surface, now);
    } catch (const std::exception&) {
      changed = 0;
    }
  }
  suggestion.set(std::nullopt);
  reload();
  // Called last, so the hook finds the suggestion cleared and `entries` already reloaded.
  if (changed > 0 && onBulkReplaced) onBulkReplaced(accepted.meetingID);
  return changed;
}

void LexiconStore::ignoreSuggestion() {
  if (!suggestion.value()) return;
  // The id is the candidate's pair key, so the ignore lands on the record noteEdit() counts and
  // later checks.
  const std::string key = suggestion.value()->id();
  const PairLog log = pairLog();
  PairStat stat;
  if (auto logged = log.find(key); logged != log.end()) stat = logged->second;
  write(PairStat{stat.seen, stat.ignored + 1}, key);
  suggestion.set(std::nullopt);
}

void LexiconStore::dismissSuggestion() { suggestion.set(std::nullopt); }

bool LexiconStore::isKnown(const LexiconLearning::Candidate& candidate) const {
  for (const auto& entry : entries.value()) {
    if (!canonicallyEqual(entry.surface, candidate.surface)) continue;
    // Goes through all aliases, not just activeAliases(), so an inactive alias also keeps its pair
    // from being suggested again.
    for (const auto& alias : entry.aliases)
      if (canonicallyEqual(alias.alias, candidate.alias)) return true;
  }
  return false;
}

// MARK: Pair log

LexiconStore::PairLog LexiconStore::pairLog() const {
  const auto bytes = defaults_->data(pairLogKey);
  return bytes ? decodePairLog(*bytes) : PairLog{};
}

void LexiconStore::write(const PairStat& stat, const std::string& key) {
  PairLog log = pairLog();
  // The limit is tested before inserting: a new pair at 400 makes 401, and the next new one
  // empties the log and stands alone. A pair already logged is updated at any size.
  if (log.size() > kMaxLoggedPairs && !log.contains(key)) log.clear();
  log[key] = stat;
  try {
    defaults_->setData(pairLogKey, encodePairLog(log));
  } catch (const std::exception&) {
    // If encoding or storing fails, the value is dropped, so the next read starts from an empty
    // log.
    defaults_->remove(pairLogKey);
  }
}

// MARK: Speaker names and hand edits

void LexiconStore::learnSpeakerName(const UUID&, std::string_view oldName, std::string_view newName) {
  const std::string name(detail::trimmed(newName, detail::TrimSet::blanksAndLineBreaks));
  if (!database_ || name.empty() || canonicallyEqual(name, oldName)) return;
  // Aliases are searched for in transcripts, so a placeholder is not stored as one.
  const std::optional<std::string> alias =
      LexiconLearning::isPlaceholderSpeakerName(oldName) ? std::nullopt : std::optional(std::string(oldName));
  try {
    database_->upsertLexiconEntry(name, alias, std::nullopt, LexiconSource::speaker, LexiconScope(), true, Date::now());
  } catch (const std::exception&) {
  }
  reload();
}

void LexiconStore::addEntry(std::string_view surface, const std::optional<std::string>& alias, bool starred) {
  if (database_) {
    try {
      database_->upsertLexiconEntry(surface, alias, std::nullopt, LexiconSource::manual, LexiconScope(), starred,
                                    Date::now());
    } catch (const std::exception&) {
    }
  }
  reload();
}

void LexiconStore::remove(std::int64_t id) {
  if (database_) {
    try {
      database_->deleteLexiconEntry(id);
    } catch (const std::exception&) {
    }
  }
  reload();
}

void LexiconStore::toggleStar(std::int64_t id) {
  const auto& all = entries.value();
  const auto found = std::find_if(all.begin(), all.end(), [&](const LexiconEntry& e) { return e.id == id; });
  if (found == all.end()) return;
  // Flips the star as last loaded into `entries`, and is computed before reload() replaces that
  // list.
  const bool starred = !found->starred;
  if (database_) {
    try {
      database_->setLexiconStarred(id, starred, Date::now());
    } catch (const std::exception&) {
    }
  }
  reload();
}

void LexiconStore::promoteToGlobal(std::int64_t id) {
  if (database_) {
    try {
      database_->promoteLexiconEntry(id, Date::now());
    } catch (const std::exception&) {
    }
  }
  reload();
}

void LexiconStore::rejectPair(std::int64_t entryID, const std::string& alias) {
  if (database_) {
    try {
      database_->rejectLexiconAlias(entryID, alias);
    } catch (const std::exception&) {
    }
  }
  reload();
}

// MARK: Backup

std::string LexiconStore::exportBackup() const {
  if (!database_) return {};
  return database_->exportLexicon().documentBytes();
}

std::int64_t LexiconStore::importBackup(std::string_view data) {
  if (!database_) return 0;
  // Decoded before the database is touched, so bytes that are no backup throw with nothing
  // imported.
  const LexiconBackup backup = LexiconBackup::fromDocument(data);
  const std::int64_t imported = database_->importLexicon(backup, Date::now());
  reload();
  return imported;
}

}  // namespace vorn
