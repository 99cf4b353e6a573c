// A decoded reply turned into the library's summary values.

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "Engines/Summary/SummaryDetail.hpp"
#include "Engines/Summary/SummaryEngine.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn {
namespace {

using detail::summary::containsEquivalent;
using detail::summary::evidenceOf;
using detail::summary::orEmpty;

// Builds the summary values from a decoded reply: evidence numbers become references into the
// utterances, entries get fresh random ids, and groups and topics without points are dropped.
// materialize drives the work and passes the decisions through dedupedDecisions, which removes
// those that repeat a takeaway. That test compares the keys made by dedupeKey, first by
// containment and then by how far their charBigrams overlap. Numbers are resolved by position, so
// the utterances passed in must be the list whose indexes were printed as line numbers.
std::vector<std::string> keptEmphases(const SummaryEngine::WireTakeaway& takeaway) {
  std::vector<std::string> kept;
  for (const std::string& emphasis : orEmpty(takeaway.emphases)) {
    if (!emphasis.empty() && containsEquivalent(takeaway.text, emphasis)) kept.push_back(emphasis);
  }
  return kept;
}

std::optional<EvidenceRef> timeRangeOf(const std::optional<std::vector<std::int64_t>>& range,
                                       const std::vector<Utterance>& live) {
  if (!range || range->size() != 2) return std::nullopt;
  const std::int64_t a = (*range)[0];
  const std::int64_t b = (*range)[1];
  const auto count = static_cast<std::int64_t>(live.size());
  // Both ends are inclusive indexes. With 10 utterances [3, 9] passes, while [3, 10] and [5, 4]
  // give no range at all instead of a clamped one.
  if (a < 0 || a >= count || b < a || b >= count) return std::nullopt;
  return EvidenceRef{live[static_cast<std::size_t>(a)].startMs, live[static_cast<std::size_t>(b)].endMs};
}

// Serves decisions and open questions, whose wire form has no emphases.
SummaryBullet bullet(const std::string& text, const std::optional<std::int64_t>& evidence,
                     const std::vector<Utterance>& live) {
  return SummaryBullet{.id = UUID::random(), .text = text, .emphases = {}, .evidence = evidenceOf(evidence, live)};
}

// Whether the Dice coefficient of two non-empty bigram sets is at least 0.8, in whole
// numbers: 2|A∩B| / (|A| + |B|) ≥ 4/5.
bool alike(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t shared = 0;
  for (const std::string& bigram : a) shared += b.count(bigram);
  // Two sets of 5 sharing 4 bigrams give 40 ≥ 40 and are alike; sharing 3 gives 30 and they are
  // not.
  return 10 * shared >= 4 * (a.size() + b.size());
}

}  // namespace

SummaryDocResult SummaryEngine::materialize(const WireDoc& doc, const std::vector<Utterance>& utterances) {
  const std::vector<Utterance>& live = utterances;
  SummaryDocResult result;
  SummaryDoc& out = result.doc;
  out.headline = doc.headline.value_or("");
  out.overview = doc.overview;

  for (const WireTakeaway& takeaway : orEmpty(doc.takeaways)) {
    out.takeaways.push_back(SummaryBullet{.id = UUID::random(),
                                          .text = takeaway.text,
                                          .emphases = keptEmphases(takeaway),
                                          .evidence = evidenceOf(takeaway.evidence, live)});
  }

  for (const WireTopic& topic : orEmpty(doc.topics)) {
    std::vector<SummaryGroup> groups;
    for (const WireGroup& group : orEmpty(topic.groups)) {
      if (group.points.empty()) continue;
      SummaryGroup made{.id = UUID::random(), .title = group.title, .points = {}};
      for (const WirePoint& point : group.points) {
        made.points.push_back(SummaryPoint{.id = UUID::random(),
                                           .label = point.label,
                                           .text = point.text,
                                           .evidence = evidenceOf(point.evidence, live)});
      }
      groups.push_back(std::move(made));
    }
    // A topic left without groups goes entirely, its title and range included.
    if (groups.empty()) continue;
    out.topics.push_back(SummaryTopic{.id = UUID::random(),
                                      .title = topic.title,
                                      .timeRange = timeRangeOf(topic.range, live),
                                      .groups = std::move(groups)});
  }

  // The takeaway wins: of two entries that say the same, the decision is the one left out.
  for (const WireBullet& decision : dedupedDecisions(orEmpty(doc.decisions), orEmpty(doc.takeaways))) {
    out.decisions.push_back(bullet(decision.text, decision.evidence, live));
  }
  for (const WireBullet& question : orEmpty(doc.openQuestions)) {
    out.openQuestions.push_back(bullet(question.text, question.evidence, live));
  }
  for (const WireTerm& term : orEmpty(doc.glossary)) {
    out.glossary.push_back(GlossaryTerm{.id = UUID::random(), .term = term.term, .definition = term.definition});
  }

  for (const WireAction& action : orEmpty(doc.actionItems)) {
    ActionItem item{.id = UUID::random(), .text = action.text, .assignee = action.assignee, .due = action.due};
    item.evidence = evidenceOf(action.evidence, live);
    // The index is not checked again here, so this relies on evidenceOf giving a reference only
    // for a number that is present and within the list.
    if (item.evidence) item.sourceSpeakerID = live[static_cast<std::size_t>(*action.evidence)].speakerID;
    result.actionItems.push_back(std::move(item));
  }
  return result;
}

std::vector<SummaryEngine::WireBullet> SummaryEngine::dedupedDecisions(const std::vector<WireBullet>& decisions,
                                                                       const std::vector<WireTakeaway>& takeaways) {
  if (decisions.empty() || takeaways.empty()) return decisions;
  struct Key {
    std::string text;
    std::set<std::string> bigrams;
  };
  std::vector<Key> keys;
  for (const WireTakeaway& takeaway : takeaways) {
    std::string key = dedupeKey(takeaway.text);
    // A takeaway of nothing but punctuation has an empty key, hence nothing to compare. Likewise a
    // decision with an empty key is kept below without any comparison.
    if (key.empty()) continue;
    std::set<std::string> bigrams = charBigrams(key);
    keys.push_back({std::move(key), std::move(bigrams)});
  }
  if (keys.empty()) return decisions;

  std::vector<WireBullet> kept;
  for (const WireBullet& decision : decisions) {
    const std::string key = dedupeKey(decision.text);
    bool repeats = false;
    if (!key.empty()) {
      std::set<std::string> bigrams;
      bool bigramsMade = false;
      for (const Key& takeaway : keys) {
        // Containment counts in both directions. "Ship on Friday." has the key "shiponfriday",
        // which lies inside "weshiponfriday", the key of "We ship on Friday", so that decision is
        // a repeat.
        if (containsEquivalent(key, takeaway.text) || containsEquivalent(takeaway.text, key)) {
          repeats = true;
          break;
        }
        // Made at most once per decision, and only when containment did not settle the first
        // takeaway.
        if (!bigramsMade) {
          bigrams = charBigrams(key);
          bigramsMade = true;
        }
        // alike needs the emptiness checks: for two empty sets it would compare 0 ≥ 0 and report a
        // match.
        if (!bigrams.empty() && !takeaway.bigrams.empty() && alike(bigrams, takeaway.bigrams)) {
          repeats = true;
          break;
        }
      }
    }
    if (!repeats) kept.push_back(decision);
  }
  return kept;
}

std::string SummaryEngine::dedupeKey(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t begin = i;
    UChar32 c;
    // U8_NEXT moves i past the whole sequence, so the bytes from begin to i are this character's,
    // and it makes c negative for ill-formed input.
    U8_NEXT(bytes, i, length, c);
    // Bytes that are not UTF-8 read as U+FFFD, a symbol, and go like every symbol.
    if (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0) {
      // Letters, marks and numbers are copied as their original bytes; spaces, punctuation and
      // symbols drop out, so wording that differs only in those gives the same key.
      kept.append(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
  }
  return Unicode::lowercased(kept);
}

std::set<std::string> SummaryEngine::charBigrams(std::string_view key) {
  const std::vector<std::string_view> characters = Unicode::characters(key);
  std::set<std::string> bigrams;
  // A one-character key has no pair, so the character itself stands in and the set is not left
  // empty.
  if (characters.size() == 1) bigrams.emplace(characters.front());
  // Written as i + 1 < size because size - 1 would wrap around for an empty key. "abab" gives just
  // "ab" and "ba", since the set folds repeats.
  for (std::size_t i = 0; i + 1 < characters.size(); ++i) {
    std::string pair(characters[i]);
    pair += characters[i + 1];
    bigrams.insert(std::move(pair));
  }
  return bigrams;
}

}  // namespace vorn
