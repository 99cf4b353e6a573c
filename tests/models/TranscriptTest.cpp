/*
 * Covers transcripts, their utterances and speakers: values derived from stored fields, lookup by
 * id, equality with hashing, and strict JSON reading. line gives a plain utterance that tests
 * alter one field at a time, and sampleTranscript gives a filled transcript for the round trip.
 * Derived values are tested through the methods and then shown to be missing from the JSON, so the
 * stored fields remain their only source.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Models/Transcript.hpp"
#include "ModelFixtures.hpp"

namespace vorn {
namespace {

using testing::decodingFailure;
using testing::uuid;
using testing::uuidText;

// Baseline utterance: unedited, confidence above the low limit, neither echo nor deleted. Only the
// id varies, so two calls with the same id are equal.
Utterance line(unsigned id) {
  return Utterance{.id = uuid(id), .speakerID = uuid(1), .startMs = 0, .endMs = 1000, .rawText = "raw",
                   .asrConfidence = 0.9, .words = {}};
}

TEST(Utterance, DerivesItsDisplayValues) {
  // The optional values and the confidence are inputs set on the utterance; displayText and the
  // four flags are what its methods must then return.
  struct Row {
    const char* name;
    std::optional<std::string> editedText;
    double confidence;
    std::optional<UUID> echoOf;
    std::optional<Date> deletedAt;
    const char* displayText;
    bool edited, lowConfidence, deleted, content;
  };
  // An edit counts by being present, not by its length: "edited to empty" shows "" and not "raw",
  // and is still content. The low-confidence limit is exclusive, so 0.6 passes and 0.5999 is low.
  // An echo or a deletion alone is enough to stop an utterance from being content.
  const Row rows[] = {
      {"plain", std::nullopt, 0.9, std::nullopt, std::nullopt, "raw", false, false, false, true},
      {"edited to empty", "", 0.9, std::nullopt, std::nullopt, "", true, false, false, true},
      {"edited", "fixed", 0.9, std::nullopt, std::nullopt, "fixed", true, false, false, true},
      {"confidence 0.6 is not low", std::nullopt, 0.6, std::nullopt, std::nullopt, "raw", false, false, false, true},
      {"confidence 0.5999 is low", std::nullopt, 0.5999, std::nullopt, std::nullopt, "raw", false, true, false, true},
      {"echo", std::nullopt, 0.9, uuid(9), std::nullopt, "raw", false, false, false, false},
      {"deleted", std::nullopt, 0.9, std::nullopt, Date{5}, "raw", false, false, true, false},
      {"echo and deleted", std::nullopt, 0.9, uuid(9), Date{5}, "raw", false, false, true, false},
  };
  for (const Row& row : rows) {
    // A fresh utterance for each row, so that no edit or deletion carries over from the one
    // before.
    Utterance u = line(2);
    u.editedText = row.editedText;
    u.asrConfidence = row.confidence;
    u.echoOf = row.echoOf;
    u.deletedAt = row.deletedAt;
    EXPECT_EQ(u.displayText(), row.displayText) << row.name;
    EXPECT_EQ(u.isEdited(), row.edited) << row.name;
    EXPECT_EQ(u.isLowConfidence(), row.lowConfidence) << row.name;
    EXPECT_EQ(u.isDeleted(), row.deleted) << row.name;
    EXPECT_EQ(u.isContent(), row.content) << row.name;
  }
}

// Two speakers share id 2. The lookup returns the earlier one in list order, "B", and a null
// pointer for an id that isn't there.
TEST(Transcript, FindsTheFirstSpeakerWithAnId) {
  const Transcript transcript{
      .speakers = {Speaker{uuid(1), "A", true, 0}, Speaker{uuid(2), "B", false, 1}, Speaker{uuid(2), "C", false, 2}},
      .utterances = {}};
  EXPECT_EQ(transcript.speaker(uuid(3)), nullptr);
  // ASSERT ends the test before the next line would dereference a null pointer.
  ASSERT_NE(transcript.speaker(uuid(2)), nullptr);
  EXPECT_EQ(transcript.speaker(uuid(2))->name, "B");
}

TEST(Transcript, ComparesTextsUnderCanonicalEquivalence) {
  const std::string composed = "caf\xC3\xA9";     // é as U+00E9
  const std::string decomposed = "cafe\xCC\x81";  // e + U+0301
  Speaker a{uuid(1), composed, false, 0};
  Speaker b{uuid(1), decomposed, false, 0};
  EXPECT_EQ(a, b);
  // Equal values must have equal hashes. If the hash were taken from the raw bytes, the set below
  // could keep both spellings.
  EXPECT_EQ(std::hash<Speaker>{}(a), std::hash<Speaker>{}(b));
  EXPECT_EQ(std::unordered_set<Speaker>({a, b}).size(), 1u);

  Speaker c = a;
  c.candidateVoiceprintID = uuid(7);
  EXPECT_NE(a, c);
  EXPECT_NE(a, (Speaker{uuid(1), "Cafe", false, 0}));
  // Differs only by the missing accent, while the line before also differs in case.
  EXPECT_NE(a, (Speaker{uuid(1), "cafe", false, 0}));

  Utterance u1 = line(2), u2 = line(2);
  u1.editedText = composed;
  u2.editedText = decomposed;
  u1.words = {Word{uuid(3), composed, 0, 10, 0.5}};
  u2.words = {Word{uuid(3), decomposed, 0, 10, 0.5}};
  EXPECT_EQ(u1, u2);
  // Confidence takes part in equality and gets no tolerance, so 0.5 and 0.51 differ.
  u2.words[0].confidence = 0.51;
  EXPECT_NE(u1, u2);
  // Copying first removes the confidence difference, leaving the missing edit as the only reason
  // for the two to be unequal.
  u2 = u1;
  u2.editedText = std::nullopt;
  EXPECT_NE(u1, u2);
  // Invalid UTF-8 equals only the same bytes.
  EXPECT_NE((Speaker{uuid(1), "\x80", false, 0}), (Speaker{uuid(1), "\x81", false, 0}));
}

// Values chosen to expose losses: endMs 9007199254740993 is 2^53 + 1, which a double would round
// to ...992, startMs is negative, the deletion date has a fraction, and one word is empty with
// zero length.
Transcript sampleTranscript() {
  return Transcript{
      .speakers = {Speaker{uuid(1), "Me", true, 0},
                   Speaker{.id = uuid(2), .name = "\xE5\xBC\xA0\xE4\xB8\x89", .isMe = false, .colorIndex = 3,
                           .speakerIndex = 0, .voiceprintID = uuid(8), .candidateVoiceprintID = uuid(9)}},
      .utterances = {Utterance{.id = uuid(3), .speakerID = uuid(1), .startMs = 0, .endMs = 1200, .rawText = "hello",
                               .editedText = "Hello.", .asrConfidence = 0.875, .lang = "en", .echoOf = uuid(4),
                               .deletedAt = Date{762510600.25},
                               .words = {Word{uuid(5), "hello", 0, 500, 0.9}, Word{uuid(6), "", 500, 500, 0}}},
                     Utterance{.id = uuid(4), .speakerID = uuid(2), .startMs = -5, .endMs = 9007199254740993,
                               .rawText = "", .asrConfidence = 1, .words = {}}},
  };
}

TEST(Transcript, RoundTripsThroughJSON) {
  const Transcript transcript = sampleTranscript();
  const std::string json = encodeJSON(transcript);
  EXPECT_EQ(decodeJSON<Transcript>(json), transcript);
  const std::string iso = encodeJSON(transcript, {.dates = JsonDateEncoding::iso8601});
  // The ISO form here carries whole seconds, so 762510600.25 comes back as 762510600 and the
  // expected value has to be adjusted before comparing.
  Transcript wholeSeconds = transcript;
  wholeSeconds.utterances[0].deletedAt = Date{762510600};
  EXPECT_EQ(decodeJSON<Transcript>(iso, {.dates = JsonDateDecoding::iso8601}), wholeSeconds);

  EXPECT_EQ(encodeJSON(transcript.speakers[0]),
            R"({"id":")" + uuidText(1) + R"(","name":"Me","isMe":true,"colorIndex":0})");
  // Integers keep all their digits, a confidence of 1 is written without a decimal point, and an
  // empty words list is still written.
  EXPECT_EQ(encodeJSON(transcript.utterances[1]),
            R"({"id":")" + uuidText(4) + R"(","speakerID":")" + uuidText(2) +
                R"(","startMs":-5,"endMs":9007199254740993,"rawText":"","asrConfidence":1,"words":[]})");
  for (const char* derived : {"displayText", "isEdited", "isDeleted", "isLowConfidence", "isContent"}) {
    EXPECT_EQ(json.find(derived), std::string::npos) << derived;
  }
}

TEST(Transcript, ReadsStrictly) {
  const std::string id = R"("id":")" + uuidText(1) + R"(")";
  // This text and the utterance below leave out the closing brace, so that a row can append
  // members before closing the object.
  const std::string speaker = "{" + id + R"(,"name":"A","isMe":false,"colorIndex":1)";
  const std::string utterance = "{" + id + R"(,"speakerID":")" + uuidText(2) +
                                R"(","startMs":0,"endMs":10,"rawText":"x","asrConfidence":0.5)";
  struct Row {
    const char* name;
    std::string json;
    bool accepted;
  };
  const Row rows[] = {
      {"complete", R"({"speakers":[)" + speaker + R"(}],"utterances":[)" + utterance + R"(,"words":[]}]})", true},
      {"utterance without words", R"({"speakers":[],"utterances":[)" + utterance + "}]}", false},
      {"words null", R"({"speakers":[],"utterances":[)" + utterance + R"(,"words":null}]})", false},
      {"startMs as text", R"({"speakers":[],"utterances":[)" + utterance + R"(,"startMs":"0","words":[]}]})", false},
      {"speaker without isMe", R"({"speakers":[{)" + id + R"(,"name":"A","colorIndex":1}],"utterances":[]})", false},
      {"colorIndex not an integer", R"({"speakers":[{)" + id +
                                        R"(,"name":"A","isMe":false,"colorIndex":1.5}],"utterances":[]})",
       false},
      {"no utterances", R"({"speakers":[]})", false},
      {"word without confidence", R"({"speakers":[],"utterances":[)" + utterance + R"(,"words":[{)" + id +
                                      R"(,"text":"x","startMs":0,"endMs":1}]}]})",
       false},
      {"lang of wrong type", R"({"speakers":[],"utterances":[)" + utterance + R"(,"lang":5,"words":[]}]})", false},
      {"deletedAt as text", R"({"speakers":[],"utterances":[)" + utterance + R"(,"deletedAt":"x","words":[]}]})",
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(decodingFailure<Transcript>(row.json).empty(), row.accepted) << row.name;
  }
  // Row 1 is the utterance without words. The message has to name the path to the element as well
  // as the missing key.
  EXPECT_EQ(decodingFailure<Transcript>(rows[1].json),
            R"(utterances[0]: No value associated with key "words".)");

  // A null optional reads as absent and is not written back.
  const Speaker nulls = decodeJSON<Speaker>(speaker + R"(,"speakerIndex":null,"voiceprintID":null})");
  EXPECT_EQ(nulls.speakerIndex, std::nullopt);
  EXPECT_EQ(nulls.voiceprintID, std::nullopt);
  // Writing the decoded speaker again drops the key, so null turns into absence after one pass.
  EXPECT_EQ(encodeJSON(nulls).find("speakerIndex"), std::string::npos);
}

TEST(Speaker, LooksUpDefaultNames) {
  // No string table is installed in tests, so each key shows itself.
  EXPECT_EQ(Speaker::defaultMeName(), "Me");
  EXPECT_EQ(Speaker::defaultOtherName(), "Them");
  EXPECT_EQ(Speaker::defaultSoloName(), "Speaker");
  // The index counts from 0 and the shown number from 1, so 41 gives "Speaker 42".
  EXPECT_EQ(Speaker::anonymousName(0), "Speaker 1");
  EXPECT_EQ(Speaker::anonymousName(41), "Speaker 42");
}

}  // namespace
}  // namespace vorn
