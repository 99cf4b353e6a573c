#pragma once
// Pieces the summary and board pipelines share: the output-language rule, the evidence
// tags and action suffixes of the digests, line numbers turned into time spans, and the
// canonical substring test. Internal to core/Engines; pure, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Models/SummaryDoc.hpp"
#include "Models/Transcript.hpp"

namespace vorn::detail::summary {

// The list, or an empty one when absent.
template <class T>
const std::vector<T>& orEmpty(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

// The text from the first "{" through the last "}" of a model reply, or none when either is
// missing or the last "}" stands before the first "{".
std::optional<std::string_view> jsonObjectSpan(std::string_view reply);

// The last rule of the document and merging prompts: English for exactly "en".
std::string_view languageRule(std::string_view language);

// "(evidence N) " when there is a number, else nothing.
void appendEvidenceTag(std::string& out, const std::optional<std::int64_t>& evidence);

// " | assignee A | due D" with only the parts present and not empty; nothing when neither is.
void appendActionParts(std::string& out, const std::optional<std::string>& assignee,
                       const std::optional<std::string>& due);

// "- (evidence N) text" for each item, joined by line feeds; to-dos add their parts.
template <class Item>
void appendItemLines(std::string& out, const std::vector<Item>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (i) out += '\n';
    out += "- ";
    appendEvidenceTag(out, item.evidence);
    out += item.text;
    if constexpr (requires { item.assignee; item.due; }) appendActionParts(out, item.assignee, item.due);
  }
}

// The span of the live utterance at `line`, or none when there is no number or it is out
// of range.
std::optional<EvidenceRef> evidenceOf(const std::optional<std::int64_t>& line, const std::vector<Utterance>& live);

// Whether `part` occurs in `text` with canonically equivalent sequences matching: their
// NFC forms are searched, and a match counts only where it starts and ends on character
// boundaries of the text. Case-sensitive. An empty part occurs everywhere.
bool containsEquivalent(std::string_view text, std::string_view part);

}  // namespace vorn::detail::summary
