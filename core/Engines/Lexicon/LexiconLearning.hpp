#pragma once
// Learning proper nouns from the user's corrections: given a line's text before and after
// an edit, decide whether the edit replaced a misheard rendering of a name (the alias)
// with its correct form (the surface). Works on Han and Latin text and their mixture, in
// user-perceived characters compared under canonical equivalence. Pure: no state besides
// three constant sets built once; safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::LexiconLearning {

// One learned pair. Both texts are trimmed, non-empty and different.
struct Candidate {
  std::string alias;    // the misheard form (the old text's side)
  std::string surface;  // the correct form (the new text's side)
  std::string lang;     // "zh" when the surface holds a Han character, else "en"

  // alias + "→" + surface: the pair's identity, whatever its language.
  std::string pairKey() const;

  // Canonically equivalent texts are equal.
  friend bool operator==(const Candidate& a, const Candidate& b);
};

// The script make-up of a text, over its code points: only Han, only other letters
// (categories L and M), only decimal digits (Nd), more than one of these, or none.
enum class ScriptClass { han, letters, digits, mixed, none };

// The pairs learned from one edit, best first (most term units in the surface); empty for
// equal texts or an empty side. With `seenBefore` a pair that passes the shape tests is
// accepted even when it neither changes script nor sounds alike (the caller has seen it).
std::vector<Candidate> candidates(std::string_view oldText, std::string_view newText, bool seenBefore);
// The first of candidates(), or none.
std::optional<Candidate> candidate(std::string_view oldText, std::string_view newText, bool seenBefore);

// Whether a speaker name is one the system gives speakers: empty or blank (spaces and tabs
// trimmed, line breaks kept), or the localized "Me", "Them", "Speaker", or "Speaker %lld"
// for 1 to 32, in the current locale.
bool isPlaceholderSpeakerName(std::string_view name);

// The steps, exposed for tests. A character list holds one user-perceived character per
// element, each in NFC.
namespace detail {

using Characters = std::vector<std::string>;

// A stretch where the texts differ: [oldBegin, oldEnd) of the old, [newBegin, newEnd) of the new.
struct DiffBlock {
  std::size_t oldBegin = 0, oldEnd = 0, newBegin = 0, newEnd = 0;
  friend bool operator==(const DiffBlock&, const DiffBlock&) = default;
};

Characters characters(std::string_view text);
std::optional<Candidate> singleSpanCandidate(const Characters& oldChars, const Characters& newChars, bool seenBefore);
std::vector<Characters> localizedEditVariants(const Characters& oldChars, const Characters& newChars);
std::vector<DiffBlock> diffBlocks(const Characters& oldChars, const Characters& newChars);
void snapLatinRuns(const Characters& oldChars, const Characters& newChars, std::size_t& prefix, std::size_t& suffix);
std::pair<Characters, Characters> expandRight(const Characters& oldChars, const Characters& newChars,
                                              std::size_t prefix, std::size_t suffix);
Characters expandLeftHan(const Characters& prefixChars, std::size_t currentUnits);
Characters expandLeftLatin(const Characters& prefixChars);
std::size_t termUnits(const Characters& chars);
std::string stripNonTerm(const Characters& chars);
std::size_t termLength(std::string_view text);
bool isSingleHanChar(std::string_view text);
bool containsStopChar(std::string_view text);
ScriptClass scriptClass(std::string_view text);
bool isChineseTermShape(std::string_view surface, std::string_view alias);
bool isHan(std::string_view character);

}  // namespace detail

}  // namespace vorn::LexiconLearning

template <>
struct std::hash<vorn::LexiconLearning::Candidate> {
  std::size_t operator()(const vorn::LexiconLearning::Candidate& c) const noexcept;
};
