/*
 * Text and lookup helpers for reading model replies and writing digests. The append functions
 * extend the caller's string and leave it untouched when their values are absent, so callers need
 * no checks of their own.
 */
#include "Engines/Summary/SummaryDetail.hpp"

#include <algorithm>

#include "Infra/Text/Unicode.hpp"

namespace vorn::detail::summary {

std::optional<std::string_view> jsonObjectSpan(std::string_view reply) {
  const std::size_t open = reply.find('{');
  const std::size_t close = reply.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return std::nullopt;
  // Braces are not matched or parsed: two separate objects come back as one span, including the
  // text between them.
  return reply.substr(open, close - open + 1);
}

std::string_view languageRule(std::string_view language) {
  // The comparison is exact, so "en-US" gets the Chinese rule.
  return language == "en" ? "All output text must be in English." : "所有输出文本使用中文(专名/术语保留原文)。";
}

void appendEvidenceTag(std::string& out, const std::optional<std::int64_t>& evidence) {
  if (!evidence) return;
  out += "(evidence ";
  out += std::to_string(*evidence);
  out += ") ";
}

void appendActionParts(std::string& out, const std::optional<std::string>& assignee,
                       const std::optional<std::string>& due) {
  if (assignee && !assignee->empty()) {
    out += " | assignee ";
    out += *assignee;
  }
  if (due && !due->empty()) {
    out += " | due ";
    out += *due;
  }
}

std::optional<EvidenceRef> evidenceOf(const std::optional<std::int64_t>& line, const std::vector<Utterance>& live) {
  // The number is a zero-based index into the live lines: with 3 of them, 2 is the last one
  // accepted.
  if (!line || *line < 0 || static_cast<std::uint64_t>(*line) >= live.size()) return std::nullopt;
  const Utterance& utterance = live[static_cast<std::size_t>(*line)];
  return EvidenceRef{utterance.startMs, utterance.endMs};
}

bool containsEquivalent(std::string_view text, std::string_view part) {
  const std::string haystack = Unicode::nfc(text);
  const std::string needle = Unicode::nfc(part);
  if (needle.empty()) return true;
  std::size_t at = haystack.find(needle);
  if (at == std::string::npos) return false;
  // Boundaries of the text's characters, both ends included, ascending.
  std::vector<std::size_t> boundaries;
  // The subtraction gives byte offsets because the character views point into haystack, which must
  // therefore stay unchanged. Their ascending order is what binary_search relies on.
  for (std::string_view c : Unicode::characters(haystack)) {
    boundaries.push_back(static_cast<std::size_t>(c.data() - haystack.data()));
  }
  boundaries.push_back(haystack.size());
  const auto isBoundary = [&](std::size_t offset) {
    return std::binary_search(boundaries.begin(), boundaries.end(), offset);
  };
  // Advancing by one byte also tries overlapping matches. Searching for "x" where the text has x
  // plus a combining mark finds the bytes, but the match ends inside a character and is passed
  // over.
  for (; at != std::string::npos; at = haystack.find(needle, at + 1)) {
    if (isBoundary(at) && isBoundary(at + needle.size())) return true;
  }
  return false;
}

}  // namespace vorn::detail::summary
