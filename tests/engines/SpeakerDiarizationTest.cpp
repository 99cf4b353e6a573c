/*
 * Checks how one remote speaker of a transcript is split into a speaker per separated voice, and
 * how the speaker to split is chosen. The fixture builds a transcript and a separation, and the
 * tests vary one of them and pass both to split(). There the time segments decide which voice a
 * line belongs to, and the voice number picks the embedding that is compared with the known
 * voiceprints. The checks address speakers and lines by position, so they depend on the order in
 * which SetUp() adds them: the user first, then the remote speaker.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Engines/SpeakerDiarization.hpp"
#include "Engines/VoiceprintMath.hpp"
#include "SpeakerFixture.hpp"

namespace vorn {
namespace {

using fixture::person;

// The user U and one remote speaker R whose three lines (0–2000, 2500–4000, 4500–6000 ms)
// are to be split.
class SpeakerSplitTest : public testing::Test {
 protected:
  Speaker user = person("Me", true);
  // The 3, the 7 and the second UUID differ from what the new speakers are expected to have, so
  // anything carried over from the replaced speaker would show.
  Speaker remote{UUID::random(), "Them", false, 3, 7, UUID::random(), std::nullopt};
  Transcript transcript;
  // Voice 1 speaks first, voice 0 after.
  SpeakerSeparation separation{{{0, 2200, 1}, {2200, 6000, 0}}, {{1, 0}, {0, 1}}};

  void SetUp() override {
    transcript.speakers = {user, remote};
    // The user's line overlaps voice 1's segment on purpose: it must keep its speaker, because
    // just the lines of the speaker being split may move.
    addLine(user, 0, 1500);
    addLine(remote, 0, 2000);
    addLine(remote, 2500, 4000);
    addLine(remote, 4500, 6000);
  }

  void addLine(const Speaker& who, std::int64_t start, std::int64_t end) {
    Utterance u;
    u.id = UUID::random();
    u.speakerID = who.id;
    u.startMs = start;
    u.endMs = end;
    u.rawText = "line";
    transcript.utterances.push_back(u);
  }

  static Voiceprint known(std::string name, Embedding embedding, std::int64_t color) {
    Voiceprint v;
    v.id = UUID::random();
    v.name = std::move(name);
    v.colorIndex = color;
    v.embedding = std::move(embedding);
    return v;
  }

};

// Voice 0 comes before voice 1 in the result although voice 1 speaks first: the order is by voice
// number, not by time.
TEST_F(SpeakerSplitTest, OneAnonymousSpeakerPerVoiceInVoiceOrder) {
  Transcript result = SpeakerDiarization::split(transcript, remote.id, separation, {});
  ASSERT_EQ(result.speakers.size(), 3u);
  EXPECT_EQ(result.speakers[0], user);
  const Speaker& voice0 = result.speakers[1];
  const Speaker& voice1 = result.speakers[2];
  EXPECT_EQ(voice0.speakerIndex, 0);
  EXPECT_EQ(voice0.colorIndex, 1);
  EXPECT_EQ(voice0.name, Speaker::anonymousName(0));
  EXPECT_FALSE(voice0.isMe);
  EXPECT_EQ(voice0.voiceprintID, std::nullopt);
  EXPECT_EQ(voice1.speakerIndex, 1);
  EXPECT_EQ(voice1.colorIndex, 2);
  EXPECT_EQ(voice1.name, Speaker::anonymousName(1));
  EXPECT_NE(voice0.id, voice1.id);

  ASSERT_EQ(result.utterances.size(), 4u);
  EXPECT_EQ(result.utterances[0].speakerID, user.id);
  EXPECT_EQ(result.utterances[1].speakerID, voice1.id);
  EXPECT_EQ(result.utterances[2].speakerID, voice0.id);  // two lines of one voice share a speaker
  EXPECT_EQ(result.utterances[3].speakerID, voice0.id);
  for (std::size_t i = 0; i < 4; ++i) {
    // Takes over the new speakerID and nothing else, so the comparison covers every other field of
    // the line.
    Utterance expected = transcript.utterances[i];
    expected.speakerID = result.utterances[i].speakerID;
    EXPECT_EQ(result.utterances[i], expected) << "only speakerID changes, line " << i;
  }
}

TEST_F(SpeakerSplitTest, NothingChangesWhenThereIsNothingToSplit) {
  struct Case {
    const char* name;
    UUID speaker;
    SpeakerSeparation separation;
  };
  // Two voices need two embeddings, so a single one leaves the transcript alone even though the
  // segments name two voices.
  const Case cases[] = {
      {"one embedding", remote.id, {separation.segments, {{1, 0}}}},
      {"no segments", remote.id, {{}, separation.embeddings}},
      {"unknown speaker id", UUID::random(), separation},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpeakerDiarization::split(transcript, c.speaker, c.separation, {}), transcript) << c.name;
  }
  // Lines that carry an id no speaker has are not split either.
  Transcript orphan = transcript;
  // Removes the remote speaker but keeps its three lines, which now point to no one.
  orphan.speakers.pop_back();
  EXPECT_EQ(SpeakerDiarization::split(orphan, remote.id, separation, {}), orphan);
  // A speaker without lines stays.
  Transcript silent = transcript;
  // Keeps the user's line alone, so the remote speaker has nothing to be divided.
  silent.utterances.resize(1);
  EXPECT_EQ(SpeakerDiarization::split(silent, remote.id, separation, {}), silent);
}

TEST_F(SpeakerSplitTest, VoicesAreNamedByVoiceprintAtTheThresholds) {
  struct Case {
    const char* name;
    float similarity;
    Embedding voiceprint;  // integer vectors of length 25, 5 and 10: exact cosines
    bool named;
    bool candidate;
  };
  // Voice 0 is {1, 0, 0, 0}, so the cosine is the first component over the length: 13/25 = 0.52,
  // 2/5 = 0.40 and 3/10 = 0.30. Voice 1 is {0, 0, 0, -1} and gets a negative cosine with each of
  // these, so Alice can match voice 0 alone.
  const Case cases[] = {
      {"exactly 0.52 names the voice", 0.52f, {13, 16, 14, 2}, true, false},
      {"0.40 sets a candidate", 0.40f, {2, 4, 2, 1}, false, true},
      {"0.30 leaves it anonymous", 0.30f, {3, 9, 3, 1}, false, false},
  };
  for (const auto& c : cases) {
    Voiceprint alice = known("Alice", c.voiceprint, 4);
    // Scores -1 against voice 0 and is passed first, so a search that took the first entry would
    // be caught.
    Voiceprint far = known("Far", {-1, 0, 0, 0}, 2);
    SpeakerSeparation s = separation;
    s.embeddings = {{1, 0, 0, 0}, {0, 0, 0, -1}};
    // The 0.52 case sits right on the threshold and proves nothing unless the float is exactly
    // equal, so that is checked first.
    ASSERT_EQ(VoiceprintMath::cosine(s.embeddings[0], alice.embedding), c.similarity) << c.name;
    Transcript result = SpeakerDiarization::split(transcript, remote.id, s, {far, alice});
    const Speaker& voice0 = result.speakers[1];
    EXPECT_EQ(voice0.name, c.named ? "Alice" : Speaker::anonymousName(0)) << c.name;
    // A named voice takes the voiceprint's colour; a mere candidate keeps the anonymous name and
    // colour and is recorded in candidateVoiceprintID alone.
    EXPECT_EQ(voice0.colorIndex, c.named ? 4 : 1) << c.name;
    EXPECT_EQ(voice0.voiceprintID, c.named ? std::optional(alice.id) : std::nullopt) << c.name;
    EXPECT_EQ(voice0.candidateVoiceprintID, c.candidate ? std::optional(alice.id) : std::nullopt) << c.name;
    EXPECT_EQ(voice0.speakerIndex, 0) << c.name;
  }
}

TEST_F(SpeakerSplitTest, AVoiceWithoutEmbeddingIsAnonymousAndColoursCycle) {
  // Voices 4 and 5 have no embedding among the two given.
  SpeakerSeparation s{{{0, 2200, 5}, {2200, 6000, 4}}, {{1, 0}, {0, 1}}};
  // Its cosine with either embedding is about 0.71, enough to name a voice. If voice 4 or 5
  // borrowed an embedding, it would be called Everyone.
  Voiceprint everyone = known("Everyone", {1, 1}, 3);
  Transcript result = SpeakerDiarization::split(transcript, remote.id, s, {everyone});
  ASSERT_EQ(result.speakers.size(), 3u);
  EXPECT_EQ(result.speakers[1].speakerIndex, 4);
  // Voices 4 and 5 get colours 1 and 2, the same as voices 0 and 1 in the first test, while
  // speakerIndex keeps the voice number.
  EXPECT_EQ(result.speakers[1].colorIndex, 1);
  EXPECT_EQ(result.speakers[2].speakerIndex, 5);
  EXPECT_EQ(result.speakers[2].colorIndex, 2);
  EXPECT_EQ(result.speakers[2].name, Speaker::anonymousName(5));
  EXPECT_EQ(result.speakers[2].candidateVoiceprintID, std::nullopt);
}

// With two other speakers the choice would be ambiguous, so the result is empty, just as when
// there is no other speaker.
TEST(SpeakerDiarizationTargetTest, TheOneSpeakerWhoIsNotTheUser) {
  Speaker me = person("Me", true);
  Speaker a = person("A");
  Speaker b = person("B");
  EXPECT_EQ(SpeakerDiarization::targetSpeaker(Transcript{{me, a}, {}}), a);
  EXPECT_EQ(SpeakerDiarization::targetSpeaker(Transcript{{me, a, b}, {}}), std::nullopt);
  EXPECT_EQ(SpeakerDiarization::targetSpeaker(Transcript{{me}, {}}), std::nullopt);
  EXPECT_EQ(SpeakerDiarization::targetSpeaker(Transcript{}), std::nullopt);
}

}  // namespace
}  // namespace vorn
