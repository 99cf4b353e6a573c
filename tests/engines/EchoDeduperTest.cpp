/*
 * Checks how the user's lines are marked as echoes of what a remote speaker said at the same time.
 * The first test pins the text form in which lines are compared. The others build a small
 * transcript line by line, run markEchoes on it and look up the mark by utterance ID. Between them
 * they fix the limits for overlap, similarity and length, who counts as the user, which of several
 * matches wins, and that a second run changes nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engines/EchoDeduper.hpp"
#include "SpeakerFixture.hpp"

namespace vorn {
namespace {

using fixture::person;

TEST(EchoDeduperNormalizeTest, Cases) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Letters and numbers of any script stay and are lower-cased, while spaces, punctuation and
  // emoji go, so "OK, ok!" becomes "okok" with no trace of the word boundary. The last row passes
  // its length of 5 because the string would otherwise end at the null character inside it.
  const Case cases[] = {
      {"Yes.", "yes"},
      {"OK, ok!", "okok"},
      {"", ""},
      {"  ...!? \t", ""},
      {"Hello 👋 World 123", "helloworld123"},
      {"ÉCOLE", "école"},
      {"会议，开始了。", "会议开始了"},
      {"Ⅻ ½ ٣", "ⅻ½٣"},                     // numeric types beyond decimal digits
      {"cafe\u0301!", "cafe\u0301"},          // the combining mark stays with its letter
      {std::string("a\0b\x7f\x1b", 5), "ab"},  // control characters go
  };
  for (const auto& c : cases) EXPECT_EQ(EchoDeduper::normalize(c.input), c.expected) << "input: " << c.input;
}

// A transcript with the user ("me") and one remote speaker ("them"); lines are added by
// the tests. Utterance ids are kept so that expectations can name them.
class EchoMarkingTest : public testing::Test {
 protected:
  // The order matters: the user is speakers[0] and the remote speaker speakers[1], and tests reach
  // them by these indices.
  Speaker me = person("Me", true);
  Speaker them = person("Them", false, 1);
  Transcript transcript{{me, them}, {}};

  // Appends, so the order of calls is the order of the transcript, on which the choice between
  // several matches depends.
  UUID line(const Speaker& who, std::int64_t start, std::int64_t end, std::string text) {
    Utterance u;
    u.id = UUID::random();
    u.speakerID = who.id;
    u.startMs = start;
    u.endMs = end;
    u.rawText = std::move(text);
    transcript.utterances.push_back(u);
    return u.id;
  }

  // An unmarked line and an unknown ID both give no value; the second also fails the test, so a
  // mistaken ID cannot pass as "not marked".
  std::optional<UUID> echoOf(const Transcript& t, const UUID& id) {
    for (const auto& u : t.utterances) {
      if (u.id == id) return u.echoOf;
    }
    ADD_FAILURE() << "no such line";
    return std::nullopt;
  }
};

TEST_F(EchoMarkingTest, ThresholdsAtTheirEdges) {
  struct Case {
    const char* name;
    std::int64_t mineStart, mineEnd, remoteStart, remoteEnd;
    std::string mineText, remoteText;
    bool marked;
  };
  // In the 0.6 row the lines share 2400 to 3000, which is 600 of the user line's 1000 ms; starting
  // 1 ms later leaves 599. "abcde" and "abcdx" agree in 4 of 5 characters, so 0.8, and "abcxy" in
  // only 3, so 0.6. Length is measured after normalising, which is why "OK, ok!" has 4.
  const Case cases[] = {
      {"same words, same time", 0, 1000, 0, 1000, "Let's ship it", "let's ship it!", true},
      {"'OK, ok!' has 4 characters and can be marked", 0, 1000, 0, 1000, "OK, ok!", "ok ok", true},
      {"'Yes.' has 3 characters and never is", 0, 1000, 0, 1000, "Yes.", "Yes.", false},
      {"touching lines do not overlap", 0, 1000, 1000, 2000, "same text", "same text", false},
      {"share exactly 0.6 is compared", 2400, 3400, 0, 3000, "same text", "same text", true},
      {"share 599/1000 is not", 2401, 3401, 0, 3000, "same text", "same text", false},
      {"similarity exactly 0.8 marks", 0, 1000, 0, 1000, "abcde", "abcdx", true},
      {"similarity below 0.8 does not", 0, 1000, 0, 1000, "abcde", "abcxy", false},
      {"a remote text that normalises to nothing", 0, 1000, 0, 1000, "hello there", "?!", false},
      {"a zero-length user line with share against 1 ms", 500, 500, 0, 1000, "hello there", "hello there", false},
  };
  for (const auto& c : cases) {
    // Leaves one pair at a time, so no line from an earlier case can be matched.
    transcript.utterances.clear();
    UUID mine = line(me, c.mineStart, c.mineEnd, c.mineText);
    UUID remote = line(them, c.remoteStart, c.remoteEnd, c.remoteText);
    Transcript marked = EchoDeduper::markEchoes(transcript);
    EXPECT_EQ(echoOf(marked, mine), c.marked ? std::optional(remote) : std::nullopt) << c.name;
    EXPECT_EQ(echoOf(marked, remote), std::nullopt) << c.name << ": a remote line is never marked";
  }
}

TEST_F(EchoMarkingTest, NothingChangesWithoutAUserOrWithoutAnyoneElse) {
  line(me, 0, 1000, "hello there");
  line(them, 0, 1000, "hello there");
  // The two lines match in text and time, so only the missing user can be the reason for no mark.
  Transcript noUser = transcript;
  noUser.speakers[0].isMe = false;
  EXPECT_EQ(EchoDeduper::markEchoes(noUser), noUser);
  // With both speakers as users there is no one else, and nothing is marked, although a second
  // user's lines do count as remote once another speaker is present, as the next test shows.
  Transcript onlyUsers = transcript;
  onlyUsers.speakers[1].isMe = true;
  EXPECT_EQ(EchoDeduper::markEchoes(onlyUsers), onlyUsers);
}

TEST_F(EchoMarkingTest, OnlyTheFirstUserCountsAndTheFirstQualifyingLineWins) {
  Speaker alsoMe = person("Me too", true, 2);
  transcript.speakers.push_back(alsoMe);
  // The second "me" speaker's lines are remote lines; an unknown speaker's too.
  UUID fromSecondMe = line(alsoMe, 0, 1000, "we should ship on friday");
  // Both other lines match this one equally well, so their place in the transcript decides, and a
  // match may come before the user's line as well as after it.
  UUID mine = line(me, 0, 1000, "We should ship on Friday.");
  line(them, 0, 1000, "we should ship on friday");  // identical, but later in the transcript
  Transcript marked = EchoDeduper::markEchoes(transcript);
  EXPECT_EQ(echoOf(marked, mine), fromSecondMe);
  EXPECT_EQ(echoOf(marked, fromSecondMe), std::nullopt);
}

TEST_F(EchoMarkingTest, MarksAreKeptReplacedAndStable) {
  UUID stale = UUID::random();
  UUID remote = line(them, 0, 1000, "the budget is approved");
  UUID matching = line(me, 0, 1000, "The budget is approved");
  UUID unmatched = line(me, 0, 1000, "something else entirely");
  // Indices follow the calls above: 0 is the remote line, 1 the matching one and 2 the unmatched
  // one.
  transcript.utterances[1].echoOf = stale;
  transcript.utterances[2].echoOf = stale;
  // The correction equals the remote text, so comparing it instead of the raw text would replace
  // the old mark.
  transcript.utterances[2].editedText = "the budget is approved";  // corrections are never compared
  transcript.utterances[2].deletedAt = Date{1};

  Transcript once = EchoDeduper::markEchoes(transcript);
  EXPECT_EQ(echoOf(once, matching), remote);
  // A line without a match keeps the mark it had; marking never clears one.
  EXPECT_EQ(echoOf(once, unmatched), stale);
  EXPECT_EQ(EchoDeduper::markEchoes(once), once);

  // Nothing but echoOf changed, and the argument is untouched.
  Transcript expected = transcript;
  expected.utterances[1].echoOf = remote;
  EXPECT_EQ(once, expected);
  EXPECT_EQ(transcript.utterances[1].echoOf, stale);
}

}  // namespace
}  // namespace vorn
