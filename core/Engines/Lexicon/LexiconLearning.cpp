/*
 * Turns one text edit into alias and surface pairs by comparing both texts character by character.
 * candidates() first treats the whole edit as one changed span: singleSpanCandidate() cuts off the
 * shared prefix and suffix, refuses unsuitable spans, widens the rest towards a full name and
 * applies word-list, script and sound tests. Only when that yields nothing does diffBlocks() split
 * the edit, and localizedEditVariants() undoes one block at a time so the same test can judge each
 * alone. Prefix and suffix are character counts from either end, and together must not exceed the
 * shorter text.
 */
#include "Engines/Lexicon/LexiconLearning.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "Infra/L10n/VornCoreL10n.hpp"
#include "Infra/Text/TextTrimming.hpp"
#include "Infra/Text/Unicode.hpp"
#include "Models/CanonicalText.hpp"
#include "Models/Lexicon/LexiconReading.hpp"

namespace vorn::LexiconLearning {

using detail::Characters;

namespace {

// The bounds that keep one edit's work small.
constexpr std::size_t kMaxSpan = 12;           // characters of a single changed span
// The limit itself is allowed: in a text of 10 characters a span of 6 passes and one of 7 is
// refused.
constexpr double kMaxChangedShare = 0.6;       // of a text longer than kShortText
constexpr std::size_t kShortText = 7;
constexpr std::size_t kMaxRightWidening = 5;   // characters taken from the shared suffix
constexpr std::size_t kMaxWidenedUnits = 4;
// At the limit the table has 401 × 401 cells of four bytes, about 640 KB.
constexpr std::size_t kMaxVariantText = 400;   // characters, for the diff table
// Largest reading distance, limit included, at which two forms count as sounding alike; which one
// applies depends on whether the surface holds Han.
constexpr double kChineseDistance = 0.34;
constexpr double kEnglishDistance = 0.25;

// Function words, pronouns and a few numerals that never belong to a learned Chinese name.
const std::unordered_set<std::string>& stopChars() {
  static const std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> chars;
    for (std::string_view c : Unicode::characters(
             "的了吗呢吧啊嘛呀哦嗯呃着过地得很就都也还又再才却而且但是如若因为所以然后这那哪什么怎样谁咱把被给让从向往"
             "对于跟比等些个们每各另其该此我你他她它会能要想应该可没不无别请说话咋噢唉哎一二三两下上里中"))
      chars.emplace(c);
    return chars;
  }();
  return set;
}

// Looked up with a lowercased surface, so entries must be lower case. The views point at string
// literals, which outlive the set.
const std::unordered_set<std::string_view>& commonEnglishWords() {
  static const std::unordered_set<std::string_view> set{
      "the", "and", "for", "with", "that", "this", "you", "are", "was", "were",
      "have", "has", "but", "not", "from", "they", "them", "their", "what", "when",
      "where", "which", "would", "could", "should", "about", "there", "here", "just", "like",
      "some", "more", "than", "then", "into", "over", "only", "also", "very", "well",
      "good", "okay", "yeah", "one", "two", "get", "got", "make", "made", "take",
      "know", "think", "want", "need", "time", "thing", "way", "right", "left", "back",
      "down", "out", "its", "it's", "your", "our", "his", "her", "she",
  };
  return set;
}

// Consulted only by isChineseTermShape(), so a word listed here can still be learned through
// seenBefore, a change of script or a close reading.
const std::unordered_set<std::string_view>& commonChineseWords() {
  static const std::unordered_set<std::string_view> set{
      "这个", "那个", "什么", "怎么", "我们", "你们", "他们", "大家", "自己", "时间", "问题", "工作",
      "可以", "因为", "所以", "但是", "然后", "现在", "知道", "觉得", "需要", "应该", "开始", "结束",
      "东西", "事情", "地方", "情况", "方式", "方法", "一下", "一个", "没有", "就是", "这样", "那样",
      "其实", "可能", "如果", "还是", "或者", "而且", "不过", "已经", "还有", "为了", "通过", "包括",
      "以及", "关于", "对于", "之后", "之前", "这里", "那里", "多少", "一些", "很多", "非常", "特别",
      "真的", "确实", "明白", "清楚", "感觉", "认为", "意思", "内容", "部分", "第一", "第二", "第三",
  };
  return set;
}

// Only the first code point decides, so a letter followed by combining marks counts as its base
// letter.
bool isLetter(std::string_view c) { return Unicode::isAlphabetic(Unicode::firstScalar(c)); }
bool isNumber(std::string_view c) { return Unicode::isNumeric(Unicode::firstScalar(c)); }
bool isTerm(std::string_view c) { return detail::isHan(c) || isLetter(c) || isNumber(c); }
// Part of a Latin word or a number, which a span must not cut in two.
bool isRun(std::string_view c) { return (isLetter(c) && !detail::isHan(c)) || isNumber(c); }
// The set's default hash takes no string_view, hence the temporary string.
bool isStop(std::string_view c) { return stopChars().contains(std::string(c)); }

std::string joined(const Characters& chars) {
  std::string text;
  for (const auto& c : chars) text += c;
  return text;
}

std::string trimmedText(std::string_view text) {
  return std::string(vorn::detail::trimmed(text, vorn::detail::TrimSet::blanksAndLineBreaks));
}

// Half-open range; the caller must ensure begin <= end <= chars.size(), as nothing is checked
// here.
Characters slice(const Characters& chars, std::size_t begin, std::size_t end) {
  return Characters(chars.begin() + static_cast<std::ptrdiff_t>(begin), chars.begin() + static_cast<std::ptrdiff_t>(end));
}

bool hasHan(const Characters& chars) { return std::any_of(chars.begin(), chars.end(), detail::isHan); }

}  // namespace

std::string Candidate::pairKey() const { return alias + "\u2192" + surface; }

bool operator==(const Candidate& a, const Candidate& b) {
  return canonicallyEqual(a.alias, b.alias) && canonicallyEqual(a.surface, b.surface) && canonicallyEqual(a.lang, b.lang);
}

// MARK: Measures

namespace detail {

// Normalising each character here lets the rest of the code compare with plain ==: an é written as
// one code point or as e plus an accent gives the same element.
Characters characters(std::string_view text) {
  Characters chars;
  for (std::string_view c : Unicode::characters(text)) chars.push_back(Unicode::nfc(c));
  return chars;
}

bool isHan(std::string_view character) { return LexiconReading::containsHan(character); }

// Measures length in words rather than characters: each Han character is one unit, and so is each
// unbroken run of other letters and digits. "GPT4 模型" gives 3: one for GPT4, then one for each Han
// character. Han is tested first because ideographs are alphabetic too and would otherwise merge
// into a run.
std::size_t termUnits(const Characters& chars) {
  std::size_t units = 0;
  bool inRun = false;
  for (const auto& c : chars) {
    if (isHan(c)) {
      ++units;
      inRun = false;
    } else if (isLetter(c) || isNumber(c)) {
      if (!inRun) ++units;
      inRun = true;
    } else {
      inRun = false;
    }
  }
  return units;
}

std::string stripNonTerm(const Characters& chars) {
  std::string text;
  for (const auto& c : chars)
    if (isTerm(c)) text += c;
  return text;
}

// Counts characters where termUnits() counts runs: "GPT4" is 4 here and 1 there.
std::size_t termLength(std::string_view text) {
  const auto chars = Unicode::characters(text);
  return static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), isTerm));
}

// Punctuation and spaces are ignored, so a bracketed Han character still counts as single. The
// flag reflects the last term character seen, which is enough because the result also requires a
// count of one.
bool isSingleHanChar(std::string_view text) {
  std::size_t count = 0;
  bool han = false;
  for (std::string_view c : Unicode::characters(text)) {
    if (!isTerm(c)) continue;
    ++count;
    han = isHan(c);
  }
  return count == 1 && han;
}

bool containsStopChar(std::string_view text) {
  const auto chars = Unicode::characters(text);
  return std::any_of(chars.begin(), chars.end(), isStop);
}

ScriptClass scriptClass(std::string_view text) {
  bool han = false, letter = false, digit = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8; such bytes do not affect the class.
    if (c < 0) continue;
    // Han must be tested before the letter categories, since ideographs belong to category L as
    // well.
    if (LexiconReading::isHanScalar(static_cast<char32_t>(c))) {
      han = true;
    } else if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0) {
      letter = true;
    } else if (u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      digit = true;
    }
  }
  const int marks = int(han) + int(letter) + int(digit);
  if (marks == 0) return ScriptClass::none;
  if (marks > 1) return ScriptClass::mixed;
  return han ? ScriptClass::han : letter ? ScriptClass::letters : ScriptClass::digits;
}

// Accepts a surface of two to four Han characters whose alias has equally many term characters,
// whatever their script: 汪建国 corrected to 王建国 passes without any look at the readings. Other
// punctuation or spacing does not count, but a listed everyday word is refused.
bool isChineseTermShape(std::string_view surface, std::string_view alias) {
  std::vector<std::string_view> terms;
  for (std::string_view c : Unicode::characters(surface))
    if (isTerm(c)) terms.push_back(c);
  if (terms.size() < 2 || terms.size() > 4 || termLength(alias) != terms.size()) return false;
  if (!std::all_of(terms.begin(), terms.end(), [](std::string_view c) { return isHan(c); })) return false;
  std::string word;
  for (std::string_view c : terms) word += c;
  return !commonChineseWords().contains(word);
}

// MARK: Widening

void snapLatinRuns(const Characters& oldChars, const Characters& newChars, std::size_t& prefix, std::size_t& suffix) {
  // Moves the span's edges outwards while they cut a word or number. In "Jon Smyth" → "Jon Smith"
  // the shared prefix is 6 and the suffix 2, leaving only y and i; the prefix drops to 4 and the
  // suffix to 0, so the span becomes Smyth and Smith. A run in either text is enough to move an
  // edge.
  const std::size_t O = oldChars.size(), N = newChars.size();
  while (prefix > 0) {
    const std::string& c = oldChars[prefix - 1];
    const bool cutsRun = (prefix < O - suffix && isRun(oldChars[prefix])) || (prefix < N - suffix && isRun(newChars[prefix]));
    if (!(isRun(c) && c == newChars[prefix - 1] && cutsRun)) break;
    --prefix;
  }
  // Runs after the prefix is settled, because the comparisons with prefix keep it from looking at
  // characters outside the span.
  while (suffix > 0) {
    const std::string& c = oldChars[O - suffix];
    const bool cutsRun = (O - suffix > prefix && isRun(oldChars[O - suffix - 1])) ||
                         (N - suffix > prefix && isRun(newChars[N - suffix - 1]));
    if (!(isRun(c) && c == newChars[N - suffix] && cutsRun)) break;
    --suffix;
  }
}

// Lengthens both sides with the same following characters, so they still differ only where the
// edit was. For 张晓明说得对 → 章晓明说得对 the span 张/章 takes in 晓 and 明 and stops at the stop character 说.
// It also stops at punctuation or a space, after five characters, or once the new side exceeds
// kMaxWidenedUnits.
std::pair<Characters, Characters> expandRight(const Characters& oldChars, const Characters& newChars,
                                              std::size_t prefix, std::size_t suffix) {
  const std::size_t O = oldChars.size(), N = newChars.size();
  Characters oldSide = slice(oldChars, prefix, O - suffix);
  Characters newSide = slice(newChars, prefix, N - suffix);
  // The characters after the span are the shared suffix: the same in both texts.
  for (std::size_t at = N - suffix, added = 0; at < N && added < kMaxRightWidening; ++at, ++added) {
    const std::string& c = newChars[at];
    if (!isTerm(c) || isStop(c)) break;
    oldSide.push_back(c);
    newSide.push_back(c);
    if (termUnits(newSide) > kMaxWidenedUnits) break;
  }
  return {std::move(oldSide), std::move(newSide)};
}

// Collects Han characters backwards from the end of the prefix until span and addition make two
// units, so 明 → 鸣 after 李 becomes 李明 → 李鸣. singleSpanCandidate() calls it with a count of 1 and
// therefore gets at most one character; a stop or non-Han character ends the search.
Characters expandLeftHan(const Characters& prefixChars, std::size_t currentUnits) {
  Characters taken;
  if (prefixChars.empty() || currentUnits >= 2) return taken;
  for (std::size_t i = prefixChars.size(); i-- > 0;) {
    const std::string& c = prefixChars[i];
    if (!isHan(c) || isStop(c)) break;
    taken.insert(taken.begin(), c);
    if (currentUnits + taken.size() >= 2) break;
  }
  return taken;
}

// Returns the capitalised word before the span together with its space, so Smyth → Smith after
// "Jon " becomes a full name. Anything but exactly one space in between, a one-character word or a
// lower-case start gives an empty list.
Characters expandLeftLatin(const Characters& prefixChars) {
  std::size_t i = prefixChars.size();
  std::size_t spaces = 0;
  while (i > 0 && prefixChars[i - 1] == " ") {
    --i;
    ++spaces;
  }
  if (spaces != 1) return {};
  const std::size_t wordEnd = i;
  while (i > 0 && (isLetter(prefixChars[i - 1]) || isNumber(prefixChars[i - 1])) && !isHan(prefixChars[i - 1])) --i;
  // The length test comes first, so prefixChars[i] is known to be the first character of a word.
  if (wordEnd - i < 2 || !u_isUUppercase(static_cast<UChar32>(Unicode::firstScalar(prefixChars[i])))) return {};
  Characters word = slice(prefixChars, i, wordEnd);
  word.push_back(" ");
  return word;
}

// MARK: One span

std::optional<Candidate> singleSpanCandidate(const Characters& oldChars, const Characters& newChars, bool seenBefore) {
  if (oldChars.empty() || newChars.empty() || oldChars == newChars) return std::nullopt;
  const std::size_t O = oldChars.size(), N = newChars.size();

  std::size_t prefix = 0;
  while (prefix < std::min(O, N) && oldChars[prefix] == newChars[prefix]) ++prefix;
  // Limiting the suffix to what the prefix left over keeps the two from overlapping. For "aa" →
  // "aaa" the prefix is 2 and the suffix stays 0, which shows a pure insertion.
  std::size_t suffix = 0;
  while (suffix < std::min(O, N) - prefix && oldChars[O - 1 - suffix] == newChars[N - 1 - suffix]) ++suffix;

  // A pure insertion or deletion teaches nothing; a long or sweeping rewrite is no name.
  if (O - suffix == prefix || N - suffix == prefix) return std::nullopt;
  // The longer side counts, so replacing one character with thirteen is refused just like the
  // reverse.
  const std::size_t span = std::max(O - suffix - prefix, N - suffix - prefix);
  const std::size_t textLength = std::max(O, N);
  if (span > kMaxSpan) return std::nullopt;
  if (textLength > kShortText && static_cast<double>(span) / static_cast<double>(textLength) > kMaxChangedShare)
    return std::nullopt;

  // Punctuation, spacing or letter case alone is no new name.
  const std::string oldTerms = stripNonTerm(slice(oldChars, prefix, O - suffix));
  const std::string newTerms = stripNonTerm(slice(newChars, prefix, N - suffix));
  if (oldTerms.empty() || newTerms.empty() || oldTerms == newTerms ||
      Unicode::lowercased(oldTerms) == Unicode::lowercased(newTerms))
    return std::nullopt;

  // Comes after the size tests, which therefore measure the characters actually changed and not
  // the whole words around them.
  snapLatinRuns(oldChars, newChars, prefix, suffix);
  Characters oldSpan = slice(oldChars, prefix, O - suffix);
  Characters newSpan = slice(newChars, prefix, N - suffix);
  if (oldSpan == newSpan) return std::nullopt;

  std::pair<Characters, Characters> sides;
  // Two units on the new side are enough for a name. A shorter span is widened to the right first
  // and to the left only if it is still below two units.
  if (termUnits(newSpan) >= 2) {
    sides = {std::move(oldSpan), std::move(newSpan)};
  } else {
    sides = expandRight(oldChars, newChars, prefix, suffix);
    if (termUnits(sides.second) < 2) {
      // Taking the prefix from the old text is enough, since it is identical in the new one.
      const Characters prefixChars = slice(oldChars, 0, prefix);
      const Characters left = hasHan(sides.second) ? expandLeftHan(prefixChars, termUnits(sides.second))
                                                   : expandLeftLatin(prefixChars);
      sides.first.insert(sides.first.begin(), left.begin(), left.end());
      sides.second.insert(sides.second.begin(), left.begin(), left.end());
    }
  }

  std::string alias = trimmedText(joined(sides.first));
  std::string surface = trimmedText(joined(sides.second));
  if (alias.empty() || surface.empty() || alias == surface) return std::nullopt;

  if (isSingleHanChar(surface) || isSingleHanChar(alias)) return std::nullopt;
  if (termLength(surface) < 2 || termLength(alias) < 2) return std::nullopt;
  // Only the surface is tested: a misheard form may well contain function words.
  if (containsStopChar(surface)) return std::nullopt;
  // Refuses a correction such as write → right. A surface with a space is exempt, so a listed word
  // may still be part of a longer name.
  if (scriptClass(surface) == ScriptClass::letters && surface.find(' ') == std::string::npos &&
      commonEnglishWords().contains(Unicode::lowercased(surface)))
    return std::nullopt;

  // One reason is enough: the caller knows the pair, the script changes, the forms sound alike, or
  // a Chinese surface has the shape of a name. Readings are computed only when the first two fail.
  const bool chinese = LexiconReading::containsHan(surface);
  const bool accepted =
      seenBefore || scriptClass(alias) != scriptClass(surface) ||
      LexiconReading::distance(LexiconReading::of(alias), LexiconReading::of(surface)) <=
          (chinese ? kChineseDistance : kEnglishDistance) ||
      (chinese && isChineseTermShape(surface, alias));
  if (!accepted) return std::nullopt;
  return Candidate{std::move(alias), std::move(surface), chinese ? "zh" : "en"};
}

// MARK: Several edits

std::vector<DiffBlock> diffBlocks(const Characters& oldChars, const Characters& newChars) {
  const std::size_t O = oldChars.size(), N = newChars.size();
  // lcs[i][j]: the longest common subsequence of the tails old[i...] and new[j...].
  std::vector<std::uint32_t> lcs((O + 1) * (N + 1), 0);
  // The extra row and column stay zero, so the recurrence can read i + 1 and j + 1 at the ends of
  // the texts.
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (N + 1) + j]; };
  for (std::size_t i = O; i-- > 0;)
    for (std::size_t j = N; j-- > 0;)
      at(i, j) = oldChars[i] == newChars[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));

  std::vector<DiffBlock> blocks;
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < O && j < N && oldChars[i] == newChars[j]) ++i, ++j;
    if (i == O && j == N) return blocks;
    // The walk follows the table until the texts match again or both end, so a block holds at
    // least one character. On a tie the new side advances first: for "abc" → "axc" it steps over
    // x, then over b, and meets at c with [1, 2) on both sides.
    DiffBlock block{.oldBegin = i, .oldEnd = i, .newBegin = j, .newEnd = j};
    do {
      // The j == N test must come first, because at(i, j + 1) would then lie outside the row.
      if (i < O && (j == N || at(i + 1, j) > at(i, j + 1)))
        ++i;
      else
        ++j;
    } while (!((i < O && j < N && oldChars[i] == newChars[j]) || (i == O && j == N)));
    block.oldEnd = i;
    block.newEnd = j;
    blocks.push_back(block);
  }
}

std::vector<Characters> localizedEditVariants(const Characters& oldChars, const Characters& newChars) {
  if (oldChars.size() > kMaxVariantText || newChars.size() > kMaxVariantText) return {};
  const auto blocks = diffBlocks(oldChars, newChars);
  // With a single block, undoing it would only restore the old text, which candidates() has
  // already judged.
  if (blocks.size() < 2 || blocks.size() > 3) return {};
  // Each block counts with its longer side. Unlike in singleSpanCandidate(), the share limit here
  // covers short texts too.
  std::size_t changed = 0;
  for (const auto& b : blocks) changed += std::max(b.oldEnd - b.oldBegin, b.newEnd - b.newBegin);
  const std::size_t longest = std::max(oldChars.size(), newChars.size());
  if (longest == 0 || static_cast<double>(changed) / static_cast<double>(longest) > kMaxChangedShare) return {};

  // Each variant undoes one edit in the new text, so the single-span test judges that
  // edit alone.
  std::vector<Characters> variants;
  // For "a1b2c" → "a3b4c" the variants are "a1b4c" and "a3b2c". Each then serves as the old text
  // against the unchanged new one, leaving 1 → 3 and 2 → 4 as separate spans.
  for (const auto& b : blocks) {
    Characters variant = slice(newChars, 0, b.newBegin);
    variant.insert(variant.end(), oldChars.begin() + static_cast<std::ptrdiff_t>(b.oldBegin),
                   oldChars.begin() + static_cast<std::ptrdiff_t>(b.oldEnd));
    variant.insert(variant.end(), newChars.begin() + static_cast<std::ptrdiff_t>(b.newEnd), newChars.end());
    variants.push_back(std::move(variant));
  }
  return variants;
}

}  // namespace detail

// MARK: Public

std::vector<Candidate> candidates(std::string_view oldText, std::string_view newText, bool seenBefore) {
  const Characters oldChars = detail::characters(oldText);
  const Characters newChars = detail::characters(newText);
  if (oldChars.empty() || newChars.empty() || oldChars == newChars) return {};
  // A pair from the whole edit ends the search; the separate blocks are not tried in addition.
  if (auto single = detail::singleSpanCandidate(oldChars, newChars, seenBefore)) return {std::move(*single)};

  std::vector<Candidate> found;
  std::unordered_set<std::string> keys;
  for (const auto& variant : detail::localizedEditVariants(oldChars, newChars)) {
    // The same name corrected twice in a line yields the same pair from two variants; the key set
    // keeps the first.
    auto c = detail::singleSpanCandidate(variant, newChars, seenBefore);
    if (c && keys.insert(c->pairKey()).second) found.push_back(std::move(*c));
  }
  // Stable, so pairs with equally many units keep their order in the text and candidate() returns
  // the earliest of them.
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return detail::termUnits(detail::characters(a.surface)) > detail::termUnits(detail::characters(b.surface));
  });
  return found;
}

std::optional<Candidate> candidate(std::string_view oldText, std::string_view newText, bool seenBefore) {
  auto all = candidates(oldText, newText, seenBefore);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

bool isPlaceholderSpeakerName(std::string_view name) {
  const std::string_view trimmed = vorn::detail::trimmed(name, vorn::detail::TrimSet::blanks);
  if (trimmed.empty()) return true;
  for (const char* key : {"Me", "Them", "Speaker"})
    if (canonicallyEqual(trimmed, VornCoreL10n::string(key))) return true;
  // Each number goes through the localized format and the whole name is compared, so extra text
  // after the number makes it an ordinary name.
  for (long long n = 1; n <= 32; ++n)
    if (canonicallyEqual(trimmed, VornCoreL10n::string("Speaker %lld", {n}))) return true;
  return false;
}

}  // namespace vorn::LexiconLearning

// Hashes the three fields that operator== compares, through canonicalHash, so that canonically
// equivalent candidates get equal hashes as unordered containers require. A field added to the
// comparison may be added here, but one dropped there must be dropped here too.
std::size_t std::hash<vorn::LexiconLearning::Candidate>::operator()(
    const vorn::LexiconLearning::Candidate& c) const noexcept {
  std::size_t seed = vorn::canonicalHash(c.alias);
  seed ^= vorn::canonicalHash(c.surface) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= vorn::canonicalHash(c.lang) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
