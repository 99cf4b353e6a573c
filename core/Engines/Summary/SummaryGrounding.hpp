#pragma once
// The grounding check: tests a generated summary against the transcript it was made from.
// It picks out the facts a language model is most likely to invent (numbers, runs of
// capitalised Latin-script words, the assignees of action items, the glossary terms) and
// looks for each in the live text of the transcript. The report counts the distinct
// facts examined and lists those the transcript does not contain, in checking order.
//
// Comparisons go through EvalText::normalizeMixed, so case, width and punctuation do not
// matter, digits match their Chinese numerals one by one, and a number also matches its
// written-out Chinese forms (1234 as 一千两百三十四 or 一千二百三十四, 50% as 百分之五十).
//
// Pure: nothing is stored or changed, and a summary is saved whatever the report says.
// Safe on any thread; never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Models/Board/SummaryBoard.hpp"
#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"

namespace vorn::SummaryGrounding {

struct Entity {
  enum class Kind { number, latinTerm, assignee, glossaryTerm };

  Kind kind = Kind::number;
  // The fact as the summary writes it; numbers without their thousands commas.
  std::string text;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// "number", "latinTerm", "assignee", "glossaryTerm".
std::string_view rawValue(Entity::Kind kind);

struct Report {
  std::int64_t total = 0;       // distinct entities examined
  std::vector<Entity> misses;   // those not found, in checking order

  std::int64_t groundedCount() const { return total - static_cast<std::int64_t>(misses.size()); }
  // groundedCount / total; 1.0 when nothing was examined.
  double rate() const;

  friend bool operator==(const Report&, const Report&) = default;
};

// The report of a summary (its document, action items and, when given, board) against
// the transcript's live utterances (neither echoes nor deleted, by their edited text when
// there is one).
Report check(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems, const SummaryBoard* board,
             const Transcript& transcript);

// The texts whose numbers and Latin terms are examined, in order, empty ones dropped:
// headline, overview, takeaways, topics (title, group titles, point labels and texts),
// decisions, action items (text, due), open questions, then the board's texts. Neither
// assignees nor the glossary are among them.
std::vector<std::string> freeTexts(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                                   const SummaryBoard* board);

// The runs of Latin-script words of `text` that hold an upper-case letter, in order,
// duplicates kept: a run continues over plain spaces only ("Google  Cloud" gives
// "Google Cloud", joined by one space) and ends at a word without an upper-case letter or
// at any other separator. A hyphen or apostrophe belongs to its word ("Wi-Fi").
std::vector<std::string> extractLatinTerms(std::string_view text);

// The forms under which a number entity may occur in a transcript: the text itself, then,
// for an integer part of at most 99999, its Chinese written-out forms with the fraction
// read digit by digit after "点" and "百分之" in front of a percentage.
std::vector<std::string> readings(std::string_view number);

}  // namespace vorn::SummaryGrounding
