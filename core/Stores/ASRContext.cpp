/*
 * Builds one line of hot words from lexicon entries and extra terms. compose gathers them with the
 * lexicon first, so those take precedence under the limit, and assemble cleans, deduplicates and
 * joins them.
 */
#include "Stores/ASRContext.hpp"

#include <unordered_set>

#include "Infra/Text/Unicode.hpp"
#include "Models/CanonicalText.hpp"

namespace vorn::ASRContext {

namespace {

std::string normalizedTerm(const std::string& term) {
  std::string out;
  bool pendingSpace = false;
  for (std::string_view c : Unicode::characters(term)) {
    if (Unicode::isWhiteSpace(Unicode::firstScalar(c))) {
      // A space is only noted here and written before the next visible character, so "  a   b "
      // becomes "a b" with nothing at either end.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string compose(const LexiconStore* lexicon, const UUID& meetingID, const Transcript* transcript,
                    const std::vector<std::string>& extraTerms, std::int64_t limit) {
  std::vector<std::string> terms;
  if (lexicon)
    for (const auto& entry : lexicon->selectedEntries(meetingID, transcript, limit)) terms.push_back(entry.surface);
  terms.insert(terms.end(), extraTerms.begin(), extraTerms.end());
  return assemble(terms, limit);
}

std::string assemble(const std::vector<std::string>& terms, std::int64_t limit) {
  std::string context;
  std::unordered_set<std::string> taken;
  std::int64_t count = 0;
  for (const auto& term : terms) {
    std::string normalized = normalizedTerm(term);
    // Repeats are found by canonical form, but the first spelling met is the one written.
    if (normalized.empty() || !taken.insert(canonicalForm(normalized)).second) continue;
    if (count) context += ' ';
    context += normalized;
    // The count is at least 1 here, so a limit of 0 or less never matches.
    if (++count == limit) break;
  }
  return context;
}

}  // namespace vorn::ASRContext
