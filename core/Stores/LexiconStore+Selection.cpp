// The lexicon entries that matter for one meeting: those that really occur in its
// transcript, the starred ones and the meeting's own.
//
// A call tests every entry against the whole transcript, so the work is shaped for long
// meetings: all surfaces and aliases are found in one pass over the text (Aho–Corasick),
// the readings of unsure words are computed once per distinct word, and a reading
// distance is computed only where the lengths alone do not already rule a hit out.

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "Infra/Text/Unicode.hpp"
#include "Models/CanonicalText.hpp"
#include "Models/Lexicon/LexiconReading.hpp"
#include "Stores/LexiconStore.hpp"

namespace vorn {

namespace {

constexpr double kLowConfidence = 0.6;   // words below it are unsure
constexpr double kReadingHit = 0.34;     // the largest reading distance that is a hit

// Which of a set of byte patterns occur in a text, in one pass (Aho–Corasick).
class PatternSearch {
 public:
  // Returns the pattern's index (the same for a repeated pattern). Empty patterns never occur.
  std::size_t add(const std::string& pattern) {
    auto [it, added] = indexes_.try_emplace(pattern, patterns_.size());
    if (added) patterns_.push_back(pattern);
    return it->second;
  }

  // found[i] tells whether pattern i occurs in `text`.
  std::vector<bool> search(std::string_view text) {
    build();
    std::vector<bool> found(patterns_.size(), false);
    std::size_t state = 0;
    for (unsigned char byte : text) {
      state = next(state, byte);
      // The patterns ending here: this state's and its output chain's. A state reported
      // once has had its whole chain reported, so the walk stops there.
      std::size_t s = nodes_[state].patterns.empty() ? nodes_[state].output : state;
      for (; s != 0 && !nodes_[s].reported; s = nodes_[s].output) {
        nodes_[s].reported = true;
        for (std::size_t p : nodes_[s].patterns) found[p] = true;
      }
    }
    return found;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::size_t>> edges;  // sorted by byte
    std::size_t fail = 0;    // the longest proper suffix that is a trie state
    std::size_t output = 0;  // the nearest state of the fail chain that ends a pattern, or 0
    std::vector<std::size_t> patterns;
    bool reported = false;
  };

  std::size_t child(std::size_t node, unsigned char byte) const {
    if (node == 0) return rootNext_[byte];
    const auto& edges = nodes_[node].edges;
    auto it = std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::size_t{0}));
    return it != edges.end() && it->first == byte ? it->second : 0;
  }

  std::size_t next(std::size_t state, unsigned char byte) const {
    while (state != 0 && child(state, byte) == 0) state = nodes_[state].fail;
    return child(state, byte);
  }

  void build() {
    nodes_.assign(1, Node{});
    rootNext_.fill(0);
    for (std::size_t p = 0; p < patterns_.size(); ++p) {
      if (patterns_[p].empty()) continue;
      std::size_t node = 0;
      for (unsigned char byte : patterns_[p]) {
        std::size_t c = child(node, byte);
        if (c == 0) {
          c = nodes_.size();
          nodes_.emplace_back();
          if (node == 0) {
            rootNext_[byte] = c;
          } else {
            auto& edges = nodes_[node].edges;
            edges.insert(std::lower_bound(edges.begin(), edges.end(), std::make_pair(byte, std::size_t{0})), {byte, c});
          }
        }
        node = c;
      }
      nodes_[node].patterns.push_back(p);
    }
    // Breadth first, so that a state's fail target is complete before the state is used.
    std::vector<std::size_t> queue;
    for (std::size_t c : rootNext_)
      if (c != 0) queue.push_back(c);
    for (std::size_t i = 0; i < queue.size(); ++i) {
      const std::size_t node = queue[i];
      for (const auto& [byte, c] : nodes_[node].edges) {
        const std::size_t f = next(nodes_[node].fail, byte);
        nodes_[c].fail = f;
        nodes_[c].output = nodes_[f].patterns.empty() ? nodes_[f].output : f;
        queue.push_back(c);
      }
    }
  }

  std::unordered_map<std::string, std::size_t> indexes_;
  std::vector<std::string> patterns_;
  std::vector<Node> nodes_;
  std::array<std::size_t, 256> rootNext_{};
};

// What a call searches: the display texts of the content lines, and the readings of the
// words recognition was unsure of.
struct SearchedTranscript {
  std::string text;  // NFC; lines joined by line feeds
  std::vector<std::string> readings;  // distinct, non-empty
  std::vector<std::size_t> readingLengths;  // in characters
};

SearchedTranscript searched(const Transcript* transcript) {
  SearchedTranscript result;
  if (!transcript) return result;
  std::unordered_set<std::string> words;
  bool first = true;
  for (const auto& u : transcript->utterances) {
    if (!u.isContent()) continue;
    if (!first) result.text += '\n';
    first = false;
    result.text += u.displayText();
    for (const auto& w : u.words)
      if (w.confidence < kLowConfidence) words.insert(w.text);
  }
  result.text = canonicalForm(result.text);
  std::unordered_set<std::string> readings;
  for (const auto& word : words) {
    std::string reading = LexiconReading::of(word);
    if (!reading.empty() && readings.insert(reading).second) {
      result.readingLengths.push_back(Unicode::characterCount(reading));
      result.readings.push_back(std::move(reading));
    }
  }
  return result;
}

// A reading hit: some unsure word's reading within kReadingHit of the entry's. The edit
// distance is at least the difference of the lengths, so a pair whose lengths differ too
// much cannot hit and is not measured.
bool readingHit(const LexiconEntry& entry, const SearchedTranscript& s) {
  if (s.readings.empty() || entry.reading.empty()) return false;
  const auto length = static_cast<double>(Unicode::characterCount(entry.reading));
  for (std::size_t i = 0; i < s.readings.size(); ++i) {
    const auto other = static_cast<double>(s.readingLengths[i]);
    if ((length > other ? length - other : other - length) / std::max(length, other) > kReadingHit) continue;
    if (LexiconReading::distance(s.readings[i], entry.reading) <= kReadingHit) return true;
  }
  return false;
}

}  // namespace

std::vector<LexiconStore::Selected> LexiconStore::selection(const UUID& meetingID, const Transcript* transcript,
                                                            std::int64_t limit) const {
  if (!database_) return {};
  std::vector<LexiconEntry> candidates;
  try {
    candidates = database_->lexiconEntries(meetingID);
  } catch (const std::exception&) {
    return {};
  }
  if (candidates.empty()) return {};

  const SearchedTranscript s = searched(transcript);
  // Each entry's surface and active aliases, as patterns of one search.
  PatternSearch patterns;
  std::vector<std::vector<std::size_t>> entryPatterns(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    entryPatterns[i].push_back(patterns.add(canonicalForm(candidates[i].surface)));
    for (const auto& alias : candidates[i].activeAliases()) entryPatterns[i].push_back(patterns.add(canonicalForm(alias)));
  }
  const std::vector<bool> found = s.text.empty() ? std::vector<bool>() : patterns.search(s.text);

  const LexiconScope ownScope = LexiconScope::ofMeeting(meetingID);
  std::vector<Selected> kept;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool textHit = !found.empty() && std::any_of(entryPatterns[i].begin(), entryPatterns[i].end(),
                                                       [&](std::size_t p) { return found[p]; });
    const bool realHit = textHit || readingHit(candidates[i], s);
    if (realHit || candidates[i].scope == ownScope || candidates[i].starred)
      kept.push_back(Selected{std::move(candidates[i]), realHit});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Selected& a, const Selected& b) {
    if (a.entry.starred != b.entry.starred) return a.entry.starred;
    if (a.entry.scope.isGlobal() != b.entry.scope.isGlobal()) return !a.entry.scope.isGlobal();
    if (a.entry.hitCount != b.entry.hitCount) return a.entry.hitCount > b.entry.hitCount;
    return a.entry.id < b.entry.id;
  });
  const auto wanted = static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  if (kept.size() > wanted) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(wanted), kept.end());
  return kept;
}

std::vector<LexiconEntry> LexiconStore::selectedEntries(const UUID& meetingID, const Transcript* transcript,
                                                        std::int64_t limit) const {
  std::vector<LexiconEntry> chosen;
  for (auto& s : selection(meetingID, transcript, limit)) chosen.push_back(std::move(s.entry));
  return chosen;
}

std::vector<LexiconTerm> LexiconStore::promptTerms(const UUID& meetingID, const Transcript* transcript,
                                                   std::int64_t limit) {
  const auto chosen = selection(meetingID, transcript, limit);
  if (database_) {
    std::vector<std::int64_t> hits;
    for (const auto& s : chosen)
      if (s.realHit) hits.push_back(s.entry.id);
    try {
      database_->noteLexiconHits(hits, Date::now());
    } catch (const std::exception&) {
    }
  }
  if (chosen.empty()) return {};
  reload();
  std::vector<LexiconTerm> terms;
  for (const auto& s : chosen) terms.push_back(LexiconTerm{s.entry.surface, s.entry.activeAliases()});
  return terms;
}

}  // namespace vorn
