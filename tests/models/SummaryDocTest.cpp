/*
 * Pins down how the summary types are written to JSON, read back and compared. sampleDoc supplies
 * one filled document for the round-trip and comparison tests, while the rejection tests assemble
 * JSON text by hand so that a single member can be missing, null or of the wrong type. Encoded
 * text is mostly compared in full, so key order and the omission of absent optionals are part of
 * the contract. decodingFailure returns an empty text when decoding succeeds, which lets accepted
 * and refused inputs share one table.
 */
#include <gtest/gtest.h>

#include "Models/SummaryDoc.hpp"
#include "ModelFixtures.hpp"

namespace vorn {
namespace {

using testing::decodingFailure;
using testing::uuid;
using testing::uuidText;

// Mixes present and absent optionals: the first point has a label but no evidence, the second has
// evidence but no label. The quotes around main force escaping, and the evidence 5 to 4 ends
// before it starts, so a decoder that checked the range would break the round trip. Ids are fixed
// so that two calls give equal documents.
SummaryDoc sampleDoc() {
  return SummaryDoc{
      .headline = "Ship on Friday",
      .overview = "Release review",
      .takeaways = {SummaryBullet{uuid(1), "Ship on Friday", {"Friday"}, EvidenceRef{1000, 2000}}},
      .topics = {SummaryTopic{.id = uuid(2),
                              .title = "Release",
                              .timeRange = EvidenceRef{0, 60000},
                              .groups = {SummaryGroup{.id = uuid(3),
                                                      .title = "Risks",
                                                      .points = {SummaryPoint{uuid(4), "QA", "Tests pass", std::nullopt},
                                                                 SummaryPoint{uuid(5), std::nullopt, "No blockers",
                                                                              EvidenceRef{5, 4}}}}}}},
      .decisions = {SummaryBullet{uuid(6), "Freeze \"main\"", {}, std::nullopt}},
      .openQuestions = {},
      .glossary = {GlossaryTerm{uuid(7), "QA", "Quality assurance"}},
  };
}

TEST(SummaryDoc, RoundTripsThroughJSON) {
  const SummaryDoc doc = sampleDoc();
  EXPECT_EQ(decodeJSON<SummaryDoc>(encodeJSON(doc)), doc);
  // Sorting moves the keys out of declaration order, so decoding has to find members by name and
  // not by position.
  EXPECT_EQ(decodeJSON<SummaryDoc>(encodeJSON(doc, {.sortedKeys = true})), doc);

  const SummaryDoc empty{};
  // Empty strings and lists are written out, not dropped, because the decoder refuses a document
  // that lacks a key such as glossary.
  EXPECT_EQ(encodeJSON(empty),
            R"({"headline":"","overview":"","takeaways":[],"topics":[],"decisions":[],"openQuestions":[],"glossary":[]})");
  EXPECT_EQ(decodeJSON<SummaryDoc>(encodeJSON(empty)), empty);

  // This point has no label, so its key disappears instead of being written as null.
  EXPECT_EQ(encodeJSON(doc.topics[0].groups[0].points[1]),
            R"({"id":")" + uuidText(5) + R"(","text":"No blockers","evidence":{"startMs":5,"endMs":4}})");
  // isFlat is computed from the groups, so storing it would allow a file to contradict itself.
  EXPECT_EQ(encodeJSON(doc.topics[0]).find("isFlat"), std::string::npos);
}

TEST(SummaryDoc, RejectsTheWholeDocumentForOneBadValue) {
  const std::string bullet = R"({"id":")" + uuidText(1) + R"(","text":"t","emphases":[]})";
  // Both arguments are pasted in as raw JSON, so each must be a complete array.
  const auto docWith = [](const std::string& takeaways, const std::string& topics = "[]") {
    return R"({"headline":"h","overview":"o","takeaways":)" + takeaways + R"(,"topics":)" + topics +
           R"(,"decisions":[],"openQuestions":[],"glossary":[]})";
  };
  struct Row {
    const char* name;
    std::string json;
    bool accepted;
  };
  const std::string noEmphases = R"({"id":")" + uuidText(2) + R"(","text":"t"})";
  // The checks after the loop pick rows 1 and 2 by index, so a new row belongs after those.
  const Row rows[] = {
      {"well formed", docWith("[" + bullet + "]"), true},
      {"evidence null", docWith(R"([{"id":")" + uuidText(1) + R"(","text":"t","emphases":[],"evidence":null}])"),
       true},
      {"a bullet without emphases", docWith("[" + bullet + "," + noEmphases + "]"), false},
      {"emphases null", docWith(R"([{"id":")" + uuidText(1) + R"(","text":"t","emphases":null}])"), false},
      {"emphasis not a string", docWith(R"([{"id":")" + uuidText(1) + R"(","text":"t","emphases":[1]}])"), false},
      {"evidence without endMs",
       docWith(R"([{"id":")" + uuidText(1) + R"(","text":"t","emphases":[],"evidence":{"startMs":1}}])"), false},
      {"topic without groups", docWith("[]", R"([{"id":")" + uuidText(3) + R"(","title":"x"}])"), false},
      {"group without points", docWith("[]", R"([{"id":")" + uuidText(3) + R"(","title":"x","groups":[{"id":")" +
                                                 uuidText(4) + R"("}]}])"),
       false},
      {"no glossary", R"({"headline":"h","overview":"o","takeaways":[],"topics":[],"decisions":[],"openQuestions":[]})",
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decodingFailure<SummaryDoc>(row.json).empty(), row.accepted) << row.name;
  }
  // The good bullet takes index 0 and the one without emphases index 1, which is the position the
  // message must report.
  EXPECT_EQ(decodingFailure<SummaryDoc>(rows[2].json), R"(takeaways[1]: No value associated with key "emphases".)");
  EXPECT_EQ(decodeJSON<SummaryDoc>(rows[1].json).takeaways[0].evidence, std::nullopt);
}

TEST(ActionItem, WritesOnlyPresentKeys) {
  const ActionItem minimal{.id = uuid(1), .text = "Send notes", .done = false};
  const std::string json = encodeJSON(minimal);
  // done is written even when false, since decoding an item without it fails below.
  EXPECT_EQ(json, R"({"id":")" + uuidText(1) + R"(","text":"Send notes","done":false})");
  EXPECT_EQ(decodeJSON<ActionItem>(json), minimal);
  // An explicit null for an optional key reads the same as a missing key.
  EXPECT_EQ(decodeJSON<ActionItem>(R"({"id":")" + uuidText(1) +
                                   R"(","text":"Send notes","done":false,"assignee":null,"due":null,)"
                                   R"("sourceSpeakerID":null,"evidence":null})"),
            minimal);

  // The values are positional: done comes after sourceSpeakerID and before evidence, and the JSON
  // keeps that order.
  const ActionItem full{uuid(2), "Book room", "Ana", "next Friday", uuid(3), true, EvidenceRef{10, 20}};
  EXPECT_EQ(encodeJSON(full), R"({"id":")" + uuidText(2) + R"(","text":"Book room","assignee":"Ana",)"
                                  R"("due":"next Friday","sourceSpeakerID":")" +
                                  uuidText(3) + R"(","done":true,"evidence":{"startMs":10,"endMs":20}})");
  EXPECT_EQ(decodeJSON<ActionItem>(encodeJSON(full)), full);
  EXPECT_NE(decodingFailure<ActionItem>(R"({"id":")" + uuidText(1) + R"(","text":"x"})"), "");
  // The text "false" is not converted to a boolean.
  EXPECT_NE(decodingFailure<ActionItem>(R"({"id":")" + uuidText(1) + R"(","text":"x","done":"false"})"), "");
}

TEST(SummaryTopic, IsFlatOnlyWithOneUntitledGroup) {
  const SummaryGroup untitled{uuid(1), std::nullopt, {}};
  // A title that is present but empty still counts as a title, so this group must not make a topic
  // flat.
  const SummaryGroup emptyTitle{uuid(2), "", {}};
  struct Row {
    const char* name;
    std::vector<SummaryGroup> groups;
    bool flat;
  };
  const Row rows[] = {
      {"one untitled group", {untitled}, true},
      {"one group titled empty", {emptyTitle}, false},
      {"no groups", {}, false},
      {"two untitled groups", {untitled, untitled}, false},
  };
  for (const Row& row : rows) {
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((SummaryTopic{uuid(9), "t", std::nullopt, row.groups}.isFlat()), row.flat) << row.name;
  }
}

TEST(SummaryDoc, ComparesIdsToo) {
  SummaryDoc a = sampleDoc(), b = sampleDoc();
  EXPECT_EQ(a, b);
  // Only one nested id changes, so equality has to reach down into the bullets and include their
  // ids.
  b.takeaways[0].id = uuid(99);
  EXPECT_NE(a, b);
  // Both results hold the same document and differ only in their action items.
  EXPECT_NE((SummaryDocResult{a, {}}), (SummaryDocResult{a, {ActionItem{.id = uuid(1), .text = "", .done = false}}}));
}

}  // namespace
}  // namespace vorn
