#include "Engines/Summary/SummaryGrounding.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include "Infra/Text/EvalText.hpp"
#include "Infra/Text/Unicode.hpp"

namespace vorn::SummaryGrounding {

namespace {

using EvalText::Tokens;

constexpr std::array<std::string_view, 10> kDigitChars = {"零", "一", "二", "三", "四",
                                                          "五", "六", "七", "八", "九"};
constexpr std::array<std::string_view, 5> kPlaceUnits = {"", "十", "百", "千", "万"};
constexpr std::int64_t kLargestSpelled = 99999;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isWordTail(char c) { return isASCIILetter(c) || isDigit(c) || c == '\'' || c == '-'; }

// The patterns are ASCII, and an ASCII byte never occurs inside a multi-byte UTF-8
// sequence, so scanning bytes finds exactly the matches a regular expression over the
// characters would, without the recursion that makes std::regex overflow the stack on a
// long run of digits.

// Matches of "[0-9][0-9,]*(?:\.[0-9]+)?%?", left to right, not overlapping.
std::vector<std::string_view> numberMatches(std::string_view text) {
  std::vector<std::string_view> found;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!isDigit(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && (isDigit(text[j]) || text[j] == ',')) ++j;
    if (j + 1 < n && text[j] == '.' && isDigit(text[j + 1])) {
      j += 2;
      while (j < n && isDigit(text[j])) ++j;
    }
    if (j < n && text[j] == '%') ++j;
    found.push_back(text.substr(i, j - i));
    i = j;
  }
  return found;
}

// Matches of "[A-Za-z][A-Za-z0-9'-]*", left to right.
std::vector<std::string_view> wordMatches(std::string_view text) {
  std::vector<std::string_view> found;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (!isASCIILetter(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < n && isWordTail(text[j])) ++j;
    found.push_back(text.substr(i, j - i));
    i = j;
  }
  return found;
}

std::string withoutCommas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

// The Chinese written forms of 0...99999: "两" and "二" for a 2 in the hundreds place or
// higher (so 22222 has eight forms), 十 alone for a leading 1 in the tens, one 零 for each
// run of zeros between digits.
std::vector<std::string> spellIntegers(std::int64_t value) {
  if (value == 0) return {std::string(kDigitChars[0])};
  const std::string digits = std::to_string(value);
  std::vector<std::string> forms{std::string()};
  bool zeroPending = false;
  for (std::size_t index = 0; index < digits.size(); ++index) {
    const int digit = digits[index] - '0';
    const std::size_t place = digits.size() - 1 - index;
    if (digit == 0) {
      if (!forms.front().empty()) zeroPending = true;
      continue;
    }
    std::vector<std::string_view> readingsOfDigit;
    if (place == 1 && digit == 1 && index == 0) {
      readingsOfDigit = {""};
    } else if (digit == 2 && place >= 2) {
      readingsOfDigit = {"两", "二"};
    } else {
      readingsOfDigit = {kDigitChars[static_cast<std::size_t>(digit)]};
    }
    std::vector<std::string> next;
    next.reserve(forms.size() * readingsOfDigit.size());
    for (const std::string& form : forms) {
      for (std::string_view reading : readingsOfDigit) {
        std::string made = form;
        if (zeroPending) made += kDigitChars[0];
        made += reading;
        made += kPlaceUnits[place];
        next.push_back(std::move(made));
      }
    }
    forms = std::move(next);
    zeroPending = false;
  }
  return forms;
}

// The value of a text of ASCII digits when it is at most `kLargestSpelled`; none for any
// other text, however many digits it has.
std::optional<std::int64_t> smallInteger(std::string_view text) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit)) return std::nullopt;
  const std::size_t firstSignificant = text.find_first_not_of('0');
  if (firstSignificant == std::string_view::npos) return 0;
  const std::string_view significant = text.substr(firstSignificant);
  if (significant.size() > 5) return std::nullopt;
  std::int64_t value = 0;
  for (char c : significant) value = value * 10 + (c - '0');
  if (value > kLargestSpelled) return std::nullopt;
  return value;
}

std::string nfkcLowercased(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  std::string folded;
  if (U_SUCCESS(status)) {
    icu::StringByteSink<std::string> sink(&folded);
    nfkc->normalizeUTF8(0, text, sink, nullptr, status);
  }
  if (U_FAILURE(status)) folded = std::string(text);
  return Unicode::lowercased(folded);
}

// The form under which canonically equivalent tokens compare equal as bytes, as
// EvalText::containsSubsequence compares them. Tokens are nearly always ASCII words or
// single CJK characters, which are their own NFC form and are viewed in place; the others
// are normalised into `owned`.
std::string_view canonicalToken(const std::string& token, std::deque<std::string>& owned) {
  if (Unicode::isASCII(token)) return token;
  if (token.size() == 3 && EvalText::isCJK(token)) return token;
  return owned.emplace_back(Unicode::nfc(token));
}

// The transcript's tokens, numbered by canonical form, with the positions where each
// number occurs: a needle is tried only where its first token stands, which gives what a
// scan of every window gives. Views the tokens it is given, which must outlive it.
class TokenIndex {
 public:
  explicit TokenIndex(const Tokens& tokens) {
    sequence_.reserve(tokens.size());
    for (const std::string& token : tokens) {
      auto [entry, added] = ids_.try_emplace(canonicalToken(token, owned_), static_cast<std::uint32_t>(ids_.size()));
      if (added) positions_.emplace_back();
      positions_[entry->second].push_back(static_cast<std::uint32_t>(sequence_.size()));
      sequence_.push_back(entry->second);
    }
  }

  std::size_t size() const { return sequence_.size(); }

  // EvalText::containsSubsequence(tokens, needle).
  bool contains(const Tokens& needle) const {
    if (needle.empty() || needle.size() > sequence_.size()) return false;
    std::deque<std::string> owned;
    std::vector<std::uint32_t> ids;
    ids.reserve(needle.size());
    for (const std::string& token : needle) {
      auto found = ids_.find(canonicalToken(token, owned));
      if (found == ids_.end()) return false;
      ids.push_back(found->second);
    }
    const std::size_t lastStart = sequence_.size() - ids.size();
    for (std::uint32_t start : positions_[ids.front()]) {
      if (start > lastStart) break;
      if (std::equal(ids.begin() + 1, ids.end(), sequence_.begin() + start + 1)) return true;
    }
    return false;
  }

 private:
  std::deque<std::string> owned_;  // a deque keeps its elements in place as it grows
  std::unordered_map<std::string_view, std::uint32_t> ids_;
  std::vector<std::vector<std::uint32_t>> positions_;
  std::vector<std::uint32_t> sequence_;
};

// normalizeMixed of a number entity's own text, which holds only ASCII digits, "." and
// "%": one numeral per digit. A summary may hold a run of digits of any length, and this
// spares it the character segmentation.
Tokens numberTokens(std::string_view text) {
  Tokens tokens;
  for (char c : text) {
    if (isDigit(c)) tokens.emplace_back(kDigitChars[static_cast<std::size_t>(c - '0')]);
  }
  return tokens;
}

bool isNumberText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || c == '.' || c == '%'; });
}

}  // namespace

std::string_view rawValue(Entity::Kind kind) {
  switch (kind) {
    case Entity::Kind::number:
      return "number";
    case Entity::Kind::latinTerm:
      return "latinTerm";
    case Entity::Kind::assignee:
      return "assignee";
    case Entity::Kind::glossaryTerm:
      return "glossaryTerm";
  }
  return "number";
}

double Report::rate() const {
  if (total == 0) return 1.0;
  return static_cast<double>(groundedCount()) / static_cast<double>(total);
}

std::vector<std::string> freeTexts(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                                   const SummaryBoard* board) {
  std::vector<std::string> texts{doc.headline, doc.overview};
  for (const SummaryBullet& bullet : doc.takeaways) texts.push_back(bullet.text);
  for (const SummaryTopic& topic : doc.topics) {
    texts.push_back(topic.title);
    for (const SummaryGroup& group : topic.groups) {
      if (group.title) texts.push_back(*group.title);
      for (const SummaryPoint& point : group.points) {
        if (point.label) texts.push_back(*point.label);
        texts.push_back(point.text);
      }
    }
  }
  for (const SummaryBullet& bullet : doc.decisions) texts.push_back(bullet.text);
  for (const ActionItem& item : actionItems) {
    texts.push_back(item.text);
    if (item.due) texts.push_back(*item.due);
  }
  for (const SummaryBullet& bullet : doc.openQuestions) texts.push_back(bullet.text);
  if (board) {
    for (std::string& text : board->allTexts()) texts.push_back(std::move(text));
  }
  std::erase_if(texts, [](const std::string& text) { return text.empty(); });
  return texts;
}

std::vector<std::string> extractLatinTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::vector<std::string_view> run;
  auto flush = [&] {
    if (run.empty()) return;
    std::string joined;
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (k) joined.push_back(' ');
      joined.append(run[k]);
    }
    terms.push_back(std::move(joined));
    run.clear();
  };
  std::string_view remaining = text;
  for (std::string_view word : wordMatches(text)) {
    const std::size_t at = remaining.find(word);
    if (at == std::string_view::npos) continue;
    const std::string_view gap = remaining.substr(0, at);
    const bool capitalised = std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    const bool onlySpaces = gap.find_first_not_of(' ') == std::string_view::npos;
    if (!run.empty() && onlySpaces && capitalised) {
      run.push_back(word);
    } else {
      flush();
      if (capitalised) run.push_back(word);
    }
    remaining.remove_prefix(at + word.size());
  }
  flush();
  return terms;
}

std::vector<std::string> readings(std::string_view number) {
  std::vector<std::string> result{std::string(number)};
  const bool percentage = number.ends_with('%');
  std::string_view rest = percentage ? number.substr(0, number.size() - 1) : number;

  // Split at the first "." with empty pieces dropped.
  std::vector<std::string_view> pieces;
  const std::size_t point = rest.find('.');
  if (point == std::string_view::npos) {
    if (!rest.empty()) pieces.push_back(rest);
  } else {
    if (point > 0) pieces.push_back(rest.substr(0, point));
    if (point + 1 < rest.size()) pieces.push_back(rest.substr(point + 1));
  }
  if (pieces.empty()) return result;
  const std::optional<std::int64_t> integer = smallInteger(pieces[0]);
  if (!integer) return result;

  std::vector<std::string> forms = spellIntegers(*integer);
  if (pieces.size() > 1) {
    std::string fraction = "点";
    for (char c : pieces[1]) {
      if (isDigit(c)) fraction += kDigitChars[static_cast<std::size_t>(c - '0')];
    }
    for (std::string& form : forms) form += fraction;
  }
  if (percentage) {
    for (std::string& form : forms) form.insert(0, "百分之");
  }
  for (std::string& form : forms) result.push_back(std::move(form));
  return result;
}

Report check(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, const SummaryBoard* board,
             const Transcript& transcript) {
  std::string live;
  bool first = true;
  for (const Utterance& utterance : transcript.utterances) {
    if (utterance.echoOf || utterance.deletedAt) continue;
    if (!first) live.push_back(' ');
    live += utterance.displayText();
    first = false;
  }
  const Tokens spoken = EvalText::normalizeMixed(live);
  const TokenIndex index(spoken);

  std::unordered_set<std::string> speakerNames;
  for (const Speaker& speaker : transcript.speakers) speakerNames.insert(nfkcLowercased(speaker.name));

  std::vector<Entity> entities;
  for (const std::string& text : freeTexts(doc, actionItems, board)) {
    for (std::string_view match : numberMatches(text)) entities.push_back({Entity::Kind::number, withoutCommas(match)});
    for (std::string& term : extractLatinTerms(text)) entities.push_back({Entity::Kind::latinTerm, std::move(term)});
  }
  for (const ActionItem& item : actionItems) {
    if (item.assignee && !item.assignee->empty()) entities.push_back({Entity::Kind::assignee, *item.assignee});
  }
  for (const GlossaryTerm& entry : doc.glossary) {
    if (!entry.term.empty()) entities.push_back({Entity::Kind::glossaryTerm, entry.term});
  }

  std::unordered_set<std::string> seen;
  std::erase_if(entities, [&](const Entity& entity) {
    std::string key(rawValue(entity.kind));
    key.push_back('|');
    key += entity.text;
    return !seen.insert(std::move(key)).second;
  });

  Report report;
  report.total = static_cast<std::int64_t>(entities.size());
  for (Entity& entity : entities) {
    bool found = false;
    switch (entity.kind) {
      case Entity::Kind::number:
        for (const std::string& reading : readings(entity.text)) {
          if (!isNumberText(reading)) {
            if (!index.contains(EvalText::normalizeMixed(reading))) continue;
          } else if (std::count_if(reading.begin(), reading.end(), isDigit) > static_cast<std::ptrdiff_t>(index.size()) ||
                     !index.contains(numberTokens(reading))) {
            continue;
          }
          {
            found = true;
            break;
          }
        }
        break;
      case Entity::Kind::assignee:
        found = speakerNames.contains(nfkcLowercased(entity.text)) ||
                index.contains(EvalText::normalizeMixed(entity.text));
        break;
      case Entity::Kind::latinTerm:
      case Entity::Kind::glossaryTerm:
        found = index.contains(EvalText::normalizeMixed(entity.text));
        break;
    }
    if (!found) report.misses.push_back(std::move(entity));
  }
  return report;
}

}  // namespace vorn::SummaryGrounding
