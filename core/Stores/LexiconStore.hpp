#pragma once
// The application's lexicon: the one object through which the user interface reads and
// changes the glossary of proper nouns, learns pairs from transcript corrections and
// speaker names, and through which transcription and summaries get each meeting's terms.
//
// Main thread only: every operation, every change of `entries` and `suggestion` and every
// call of `onBulkReplaced` happens there; database work runs synchronously, one
// transaction per operation. Without a database the lexicon is empty and the operations
// change nothing. Only the two backup operations throw; every other database error is
// dropped and the operation goes on with its later steps.
//
// The pair log (how often each learned pair was seen and its suggestion ignored) is one
// data value of the user defaults under "vorn.lexiconPairLog": compact JSON
// {"<alias>→<surface>":{"seen":n,"ignored":n},…}. A log that does not read reads as empty
// and the next write replaces it; a new pair arriving at a log of more than 400 pairs
// empties it first.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Engines/Lexicon/LexiconLearning.hpp"
#include "Infra/Concurrency/Observable.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn {

class LexiconStore {
 public:
  static constexpr std::string_view pairLogKey = "vorn.lexiconPairLog";
  // The number of terms of a meeting's summary glossary.
  static constexpr std::int64_t promptTermLimit = 50;

  // A pair learned from an edit, offered to the user.
  struct Suggestion {
    LexiconLearning::Candidate candidate;
    UUID meetingID;
    UUID utteranceID;
    // The meeting's lines that accepting would change, when the suggestion was made.
    std::int64_t occurrences = 0;

    // The candidate's pair key.
    std::string id() const { return candidate.pairKey(); }
    friend bool operator==(const Suggestion&, const Suggestion&) = default;
  };

  struct PairStat {
    std::int64_t seen = 0;     // edits that yielded the pair
    std::int64_t ignored = 0;  // times its suggestion was ignored
    friend bool operator==(const PairStat&, const PairStat&) = default;
  };
  using PairLog = std::map<std::string, PairStat>;

  // Loads `entries` at once. The database is the library the host opened for writing.
  LexiconStore(std::optional<AppDatabase> database, std::shared_ptr<UserDefaults> defaults);

  // Every entry in listing order (AppDatabase::allLexiconEntries); replaced as a whole.
  Observable<std::vector<LexiconEntry>> entries;
  // At most one pending suggestion.
  Observable<std::optional<Suggestion>> suggestion;
  // Called with a meeting's id after accepting a pair changed lines of its transcript.
  std::function<void(const UUID&)> onBulkReplaced;

  // Reads every entry again (empty without a database or when the read fails).
  void reload();

  // Learns from one edit of an utterance's text: counts the learned pair in the pair log
  // and, unless the lexicon already knows it or it was ignored twice, suggests it with the
  // number of the meeting's lines accepting would change. A pair the learning finds only
  // as already seen is counted only when the log holds it.
  void noteEdit(const UUID& meetingID, const UUID& utteranceID, std::string_view oldText, std::string_view newText);
  // Stores the suggested pair as a global entry learned from a correction, replaces the
  // alias by the surface across the meeting, clears the suggestion and reloads; returns
  // the lines changed (the hook is called when there are any). 0 without a suggestion,
  // and without a database (the suggestion then stays).
  std::int64_t acceptSuggestion();
  // Counts one ignore of the suggested pair and clears the suggestion.
  void ignoreSuggestion();
  // Clears the suggestion; nothing is counted.
  void dismissSuggestion();

  // Stores a speaker's new name as a starred global entry, with the old name as its alias
  // unless the old name was a placeholder ("Speaker 3", "Me", …). Nothing for a blank new
  // name or one equal to the old.
  void learnSpeakerName(const UUID& meetingID, std::string_view oldName, std::string_view newName);

  // Hand edits; each reloads `entries` (toggleStar only for an id found in `entries`).
  void addEntry(std::string_view surface, const std::optional<std::string>& alias, bool starred);
  void remove(std::int64_t id);
  void toggleStar(std::int64_t id);
  void promoteToGlobal(std::int64_t id);
  void rejectPair(std::int64_t entryID, const std::string& alias);

  // The backup file's bytes; empty without a database. Throws the database's error.
  std::string exportBackup() const;
  // Merges a backup file and reloads; returns the entries it gave. 0 without a database
  // (nothing decoded). Throws JSONDecodingError for bytes that are no backup and the
  // database's error; `entries` is then not reloaded.
  std::int64_t importBackup(std::string_view data);

  // The pair log as stored now.
  PairLog pairLog() const;

  // Per-meeting terms. The choice: the meeting's and the global entries that really occur
  // in the transcript (a surface or active alias as text, or a close reading of a word
  // recognised with confidence below 0.6), plus the starred entries and the meeting's
  // own; starred first, then the meeting's, then by hits and id; at most `limit`.
  // `transcript` may be null (no text: only starred and meeting entries).

  // The chosen entries; writes nothing.
  std::vector<LexiconEntry> selectedEntries(const UUID& meetingID, const Transcript* transcript,
                                            std::int64_t limit) const;
  // The chosen entries as prompt terms; records one hit on each chosen entry that really
  // occurs and reloads `entries` (unless nothing was chosen).
  std::vector<LexiconTerm> promptTerms(const UUID& meetingID, const Transcript* transcript, std::int64_t limit);

 private:
  struct Selected {
    LexiconEntry entry;
    bool realHit = false;
  };
  std::vector<Selected> selection(const UUID& meetingID, const Transcript* transcript, std::int64_t limit) const;
  void write(const PairStat& stat, const std::string& key);
  bool isKnown(const LexiconLearning::Candidate& candidate) const;

  std::optional<AppDatabase> database_;
  std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace vorn
