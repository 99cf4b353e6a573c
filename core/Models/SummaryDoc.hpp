#pragma once
// The stored summary of one meeting: the document (headline, overview, takeaways,
// chapters, decisions, open questions, glossary) and, beside it, the meeting's action
// items. Plain values: fields public, equality over every field (ids included; texts
// under Unicode canonical equivalence), nothing shared. No constructor makes up an id.
//
// JSON: one object per value whose keys are exactly the field names, written in field
// order; an absent optional leaves its key out; lists are always written. Reading needs
// every non-optional key with the right type (an empty list as []), takes a missing or
// null optional as absent, ignores unknown keys and fills in nothing: one bad bullet makes
// the whole document unreadable (JSONDecodingError). The derived `isFlat` is never written.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Infra/JSON/JsonCoding.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

// A stretch of the meeting audio, in milliseconds from its start, that backs an item.
// The two ends are not ordered by anything.
struct EvidenceRef {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  friend bool operator==(const EvidenceRef&, const EvidenceRef&) = default;
};

// One takeaway, decision or open question.
struct SummaryBullet {
  UUID id{};
  std::string text{};
  std::vector<std::string> emphases{};  // phrases of `text` shown emphasised; may be empty
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const SummaryBullet& a, const SummaryBullet& b);
};

// One detail point inside a group.
struct SummaryPoint {
  UUID id{};
  std::optional<std::string> label{};  // a short lead-in shown before the text
  std::string text{};
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const SummaryPoint& a, const SummaryPoint& b);
};

// A sub-section of a topic; untitled when the topic's points are given directly.
struct SummaryGroup {
  UUID id{};
  std::optional<std::string> title{};
  std::vector<SummaryPoint> points{};
  friend bool operator==(const SummaryGroup& a, const SummaryGroup& b);
};

// One chapter of the summary.
struct SummaryTopic {
  UUID id{};
  std::string title{};
  std::optional<EvidenceRef> timeRange{};
  std::vector<SummaryGroup> groups{};

  // Exactly one group, and that group untitled: the points were given without headings.
  bool isFlat() const { return groups.size() == 1 && !groups.front().title.has_value(); }

  friend bool operator==(const SummaryTopic& a, const SummaryTopic& b);
};

struct GlossaryTerm {
  UUID id{};
  std::string term{};
  std::string definition{};
  friend bool operator==(const GlossaryTerm& a, const GlossaryTerm& b);
};

// The summary document of one meeting; it has no identity of its own.
struct SummaryDoc {
  std::string headline{};  // may be empty
  std::string overview{};  // may be empty
  std::vector<SummaryBullet> takeaways{};
  std::vector<SummaryTopic> topics{};
  std::vector<SummaryBullet> decisions{};
  std::vector<SummaryBullet> openQuestions{};
  std::vector<GlossaryTerm> glossary{};
  friend bool operator==(const SummaryDoc& a, const SummaryDoc& b);
};

// One to-do of a meeting.
struct ActionItem {
  UUID id{};
  std::string text{};
  std::optional<std::string> assignee{};      // a free-text name
  std::optional<std::string> due{};           // free text as it was said, not a date
  std::optional<UUID> sourceSpeakerID{};      // the Speaker.id the item came from
  bool done = false;
  std::optional<EvidenceRef> evidence{};
  friend bool operator==(const ActionItem& a, const ActionItem& b);
};

// The outcome of one summary run. It has no stored form.
struct SummaryDocResult {
  SummaryDoc doc{};
  std::vector<ActionItem> actionItems{};
  friend bool operator==(const SummaryDocResult&, const SummaryDocResult&) = default;
};

VORN_JSON_CODING(EvidenceRef);
VORN_JSON_CODING(SummaryBullet);
VORN_JSON_CODING(SummaryPoint);
VORN_JSON_CODING(SummaryGroup);
VORN_JSON_CODING(SummaryTopic);
VORN_JSON_CODING(GlossaryTerm);
VORN_JSON_CODING(SummaryDoc);
VORN_JSON_CODING(ActionItem);

}  // namespace vorn
