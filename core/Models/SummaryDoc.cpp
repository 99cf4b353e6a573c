/*
 * Defines equality and the JSON form of the summary values and action items. Both work from the
 * outside in: a document hands its lists to the operator or JsonCoding of the element type, down
 * through topics and groups to points and evidence, so a change to a small type affects every
 * level above it. The key names in each encode and decode pair must be kept the same by hand. A
 * new field has to be added to the comparison, the encoder and the decoder of its type.
 */
#include "Models/SummaryDoc.hpp"

#include "Models/CanonicalText.hpp"

namespace vorn {

// Texts compare under canonical equivalence, so a text written in another Unicode
// normalisation form is not a change.
bool operator==(const SummaryBullet& a, const SummaryBullet& b) {
  // The emphases go to canonicallyEqual as a whole list, because the vector's own comparison would
  // be byte for byte. An "é" stored as one code point equals an "e" followed by a combining
  // accent, in the text and in the phrases alike.
  return a.id == b.id && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.emphases, b.emphases) && a.evidence == b.evidence;
}

bool operator==(const SummaryPoint& a, const SummaryPoint& b) {
  return a.id == b.id && canonicallyEqual(a.label, b.label) && canonicallyEqual(a.text, b.text) && a.evidence == b.evidence;
}

bool operator==(const SummaryGroup& a, const SummaryGroup& b) {
  // The points compare in order through the operator above, so the same points in another order
  // make the groups unequal.
  return a.id == b.id && canonicallyEqual(a.title, b.title) && a.points == b.points;
}

bool operator==(const SummaryTopic& a, const SummaryTopic& b) {
  return a.id == b.id && canonicallyEqual(a.title, b.title) && a.timeRange == b.timeRange && a.groups == b.groups;
}

bool operator==(const GlossaryTerm& a, const GlossaryTerm& b) {
  return a.id == b.id && canonicallyEqual(a.term, b.term) && canonicallyEqual(a.definition, b.definition);
}

bool operator==(const SummaryDoc& a, const SummaryDoc& b) {
  // The list comparisons use the operators above, which brings canonical equivalence to nested
  // texts too. Ids count at each level that has them, so a regenerated document with the same
  // wording but new ids is unequal.
  return canonicallyEqual(a.headline, b.headline) && canonicallyEqual(a.overview, b.overview) && a.takeaways == b.takeaways &&
         a.topics == b.topics && a.decisions == b.decisions && a.openQuestions == b.openQuestions &&
         a.glossary == b.glossary;
}

bool operator==(const ActionItem& a, const ActionItem& b) {
  // The due text is compared as wording, not as a date, so two ways of naming the same day count
  // as a difference.
  return a.id == b.id && canonicallyEqual(a.text, b.text) && canonicallyEqual(a.assignee, b.assignee) && canonicallyEqual(a.due, b.due) &&
         a.sourceSpeakerID == b.sourceSpeakerID && a.done == b.done && a.evidence == b.evidence;
}

void JsonCoding<EvidenceRef>::encode(JsonWriter& out, const EvidenceRef& e) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("startMs", e.startMs);
    o.field("endMs", e.endMs);
  });
}

EvidenceRef JsonCoding<EvidenceRef>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The bounds are taken as they come: a start of 5000 with an end of 2000 is read without
  // complaint, so code that computes a length must allow for a negative result.
  return EvidenceRef{
      .startMs = o.required<std::int64_t>("startMs"),
      .endMs = o.required<std::int64_t>("endMs"),
  };
}

void JsonCoding<SummaryBullet>::encode(JsonWriter& out, const SummaryBullet& b) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", b.id);
    o.field("text", b.text);
    o.field("emphases", b.emphases);
    o.field("evidence", b.evidence);
  });
}

SummaryBullet JsonCoding<SummaryBullet>::decode(const JsonReader& in) {
  const auto o = in.object();
  // Nothing checks that the emphases occur in the text. A field added here as required would make
  // summaries stored without it unreadable, whereas an optional one keeps them readable.
  return SummaryBullet{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .emphases = o.required<std::vector<std::string>>("emphases"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<SummaryPoint>::encode(JsonWriter& out, const SummaryPoint& p) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", p.id);
    o.field("label", p.label);
    o.field("text", p.text);
    o.field("evidence", p.evidence);
  });
}

SummaryPoint JsonCoding<SummaryPoint>::decode(const JsonReader& in) {
  const auto o = in.object();
  return SummaryPoint{
      .id = o.required<UUID>("id"),
      .label = o.optional<std::string>("label"),
      .text = o.required<std::string>("text"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

void JsonCoding<SummaryGroup>::encode(JsonWriter& out, const SummaryGroup& g) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", g.id);
    o.field("title", g.title);
    o.field("points", g.points);
  });
}

SummaryGroup JsonCoding<SummaryGroup>::decode(const JsonReader& in) {
  const auto o = in.object();
  // An absent title has to stay absent, since SummaryTopic::isFlat tests for it. An empty string
  // counts as a title, so a topic whose single group is titled "" is not flat.
  return SummaryGroup{
      .id = o.required<UUID>("id"),
      .title = o.optional<std::string>("title"),
      .points = o.required<std::vector<SummaryPoint>>("points"),
  };
}

void JsonCoding<SummaryTopic>::encode(JsonWriter& out, const SummaryTopic& t) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", t.id);
    o.field("title", t.title);
    o.field("timeRange", t.timeRange);
    o.field("groups", t.groups);
  });
}

SummaryTopic JsonCoding<SummaryTopic>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The time range reuses EvidenceRef and so has the same two keys. An empty list of groups is
  // accepted, and such a topic is not flat.
  return SummaryTopic{
      .id = o.required<UUID>("id"),
      .title = o.required<std::string>("title"),
      .timeRange = o.optional<EvidenceRef>("timeRange"),
      .groups = o.required<std::vector<SummaryGroup>>("groups"),
  };
}

void JsonCoding<GlossaryTerm>::encode(JsonWriter& out, const GlossaryTerm& g) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", g.id);
    o.field("term", g.term);
    o.field("definition", g.definition);
  });
}

GlossaryTerm JsonCoding<GlossaryTerm>::decode(const JsonReader& in) {
  const auto o = in.object();
  return GlossaryTerm{
      .id = o.required<UUID>("id"),
      .term = o.required<std::string>("term"),
      .definition = o.required<std::string>("definition"),
  };
}

void JsonCoding<SummaryDoc>::encode(JsonWriter& out, const SummaryDoc& d) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("headline", d.headline);
    o.field("overview", d.overview);
    o.field("takeaways", d.takeaways);
    o.field("topics", d.topics);
    o.field("decisions", d.decisions);
    o.field("openQuestions", d.openQuestions);
    o.field("glossary", d.glossary);
  });
}

SummaryDoc JsonCoding<SummaryDoc>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The initializers run in the order written, so when several members are bad the first one here
  // is the one that fails. Takeaways, decisions and open questions share one element type, so
  // mixing up their keys would still compile.
  return SummaryDoc{
      .headline = o.required<std::string>("headline"),
      .overview = o.required<std::string>("overview"),
      .takeaways = o.required<std::vector<SummaryBullet>>("takeaways"),
      .topics = o.required<std::vector<SummaryTopic>>("topics"),
      .decisions = o.required<std::vector<SummaryBullet>>("decisions"),
      .openQuestions = o.required<std::vector<SummaryBullet>>("openQuestions"),
      .glossary = o.required<std::vector<GlossaryTerm>>("glossary"),
  };
}

void JsonCoding<ActionItem>::encode(JsonWriter& out, const ActionItem& a) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("id", a.id);
    o.field("text", a.text);
    o.field("assignee", a.assignee);
    o.field("due", a.due);
    o.field("sourceSpeakerID", a.sourceSpeakerID);
    o.field("done", a.done);
    o.field("evidence", a.evidence);
  });
}

ActionItem JsonCoding<ActionItem>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The struct's default of false for done is not used in reading; an item without that key fails.
  // The speaker id is only parsed, not matched against any list of speakers.
  return ActionItem{
      .id = o.required<UUID>("id"),
      .text = o.required<std::string>("text"),
      .assignee = o.optional<std::string>("assignee"),
      .due = o.optional<std::string>("due"),
      .sourceSpeakerID = o.optional<UUID>("sourceSpeakerID"),
      .done = o.required<bool>("done"),
      .evidence = o.optional<EvidenceRef>("evidence"),
  };
}

}  // namespace vorn
