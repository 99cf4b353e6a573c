// The plain-text digest of a summary from which the board of a long meeting is drawn.

#include <unordered_map>

#include "Engines/Summary/SummaryDetail.hpp"
#include "Engines/Summary/SummaryEngine.hpp"

namespace vorn {
namespace {

using detail::summary::appendItemLines;
using detail::summary::appendEvidenceTag;
using detail::summary::orEmpty;

// Points shown under each chapter of the digest.
constexpr std::size_t kPointsPerChapter = 2;

// The heading brings its own line feed, and an absent or empty list adds no part, so no heading
// stands without items.
template <class Item>
void appendSection(std::vector<std::string>& parts, std::string_view heading,
                   const std::optional<std::vector<Item>>& items) {
  if (!items || items->empty()) return;
  std::string section(heading);
  appendItemLines(section, *items);
  parts.push_back(std::move(section));
}

}  // namespace

// Collects the sections in a fixed order and joins them with single line feeds. The speaker and
// overview lines are written even when their values are empty; the other sections appear only when
// they have content.
std::string SummaryEngine::boardDigest(const WireDoc& doc, const std::vector<Speaker>& speakers) {
  std::vector<std::string> parts;
  std::string names = "发言人:";
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    if (i) names += "、";
    names += speakers[i].name;
  }
  parts.push_back(std::move(names));
  if (doc.headline && !doc.headline->empty()) parts.push_back("标题:" + *doc.headline);
  parts.push_back("导语:" + doc.overview);
  appendSection(parts, "核心结论:\n", doc.takeaways);
  appendSection(parts, "决策:\n", doc.decisions);
  appendSection(parts, "待办:\n", doc.actionItems);
  appendSection(parts, "未决问题:\n", doc.openQuestions);

  const std::vector<WireTopic>& topics = orEmpty(doc.topics);
  if (!topics.empty()) {
    std::string chapters = "章节:";
    for (std::size_t n = 0; n < topics.size(); ++n) {
      const WireTopic& topic = topics[n];
      chapters += '\n';
      chapters += std::to_string(n + 1);
      chapters += '.';
      // Only a range of exactly two numbers is printed: 3 and 9 give " [3-9]".
      if (topic.range && topic.range->size() == 2) {
        chapters += " [" + std::to_string((*topic.range)[0]) + "-" + std::to_string((*topic.range)[1]) + "]";
      }
      chapters += ' ';
      chapters += topic.title;
      // Counted across all groups of the chapter, not per group, so two groups of two points each
      // show only the first group's points.
      std::size_t shown = 0;
      for (const WireGroup& group : orEmpty(topic.groups)) {
        for (const WirePoint& point : group.points) {
          // This leaves the inner loop only. Later groups are still entered, but they stop at
          // their first point because the count is not reset.
          if (shown == kPointsPerChapter) break;
          chapters += "\n   - ";
          appendEvidenceTag(chapters, point.evidence);
          chapters += point.text;
          ++shown;
        }
      }
    }
    parts.push_back(std::move(chapters));
  }

  std::string digest;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) digest += '\n';
    digest += parts[i];
  }
  return digest;
}

// Converts a stored summary back to the wire form so that the other overload can lay out both
// kinds alike. Stored evidence is a time span while the digest cites line numbers, so each span is
// first mapped back to a line.
std::string SummaryEngine::boardDigest(const SummaryDoc& doc, const std::vector<ActionItem>& actionItems,
                                       const Transcript& transcript) const {
  // The first live line starting at each instant; a span is found by its start alone.
  std::unordered_map<std::int64_t, std::int64_t> lineStarting;
  std::int64_t line = 0;
  for (const Utterance& utterance : transcript.utterances) {
    // Utterances that are not content take no number, so the numbering counts content lines alone,
    // from 0.
    if (!utterance.isContent()) continue;
    lineStarting.emplace(utterance.startMs, line++);
  }
  const auto lineOf = [&](const std::optional<EvidenceRef>& span) -> std::optional<std::int64_t> {
    if (!span) return std::nullopt;
    const auto found = lineStarting.find(span->startMs);
    // A span whose start matches no content line loses its evidence tag rather than citing a
    // neighbouring line.
    if (found == lineStarting.end()) return std::nullopt;
    return found->second;
  };
  const auto bullets = [&](const std::vector<SummaryBullet>& items) {
    std::vector<WireBullet> wire;
    for (const SummaryBullet& item : items) wire.push_back({.text = item.text, .evidence = lineOf(item.evidence)});
    return wire;
  };

  WireDoc wire;
  wire.headline = doc.headline;
  wire.overview = doc.overview;
  wire.takeaways.emplace();
  for (const SummaryBullet& item : doc.takeaways) {
    wire.takeaways->push_back({.text = item.text, .emphases = item.emphases, .evidence = lineOf(item.evidence)});
  }
  wire.topics.emplace();
  for (const SummaryTopic& topic : doc.topics) {
    // Without a range, these chapters print no bracketed line numbers. The groups start as an
    // engaged empty list because the push_back below dereferences the optional.
    WireTopic made{.title = topic.title, .range = std::nullopt, .groups = std::vector<WireGroup>{}};
    for (const SummaryGroup& group : topic.groups) {
      WireGroup wireGroup{.title = group.title, .points = {}};
      for (const SummaryPoint& point : group.points) {
        wireGroup.points.push_back({.label = point.label, .text = point.text, .evidence = lineOf(point.evidence)});
      }
      made.groups->push_back(std::move(wireGroup));
    }
    wire.topics->push_back(std::move(made));
  }
  wire.decisions = bullets(doc.decisions);
  wire.actionItems.emplace();
  // The to-dos come from the separate argument, not from the document.
  for (const ActionItem& item : actionItems) {
    wire.actionItems->push_back(
        {.text = item.text, .assignee = item.assignee, .due = item.due, .evidence = lineOf(item.evidence)});
  }
  wire.openQuestions = bullets(doc.openQuestions);
  // The glossary is carried over for a complete wire document, but the digest does not print it.
  wire.glossary.emplace();
  for (const GlossaryTerm& term : doc.glossary) {
    wire.glossary->push_back({.term = term.term, .definition = term.definition});
  }
  return boardDigest(wire, transcript.speakers);
}

}  // namespace vorn
