// Per-person statistics: meeting counts per voiceprint and one voiceprint's meetings.

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using fixture::line;
using fixture::speaker;

// One database and one voice id; speaker rows that carry this id stand for the same person, within
// a meeting and across meetings.
struct People {
  AppDatabase db = AppDatabase::inMemory();
  UUID voice = UUID::random();

  // A meeting started at `startedMs` whose transcript is given; returns its id.
  UUID meeting(const std::string& title, long long startedMs, const Transcript& t, bool transcribe = true) {
    // The created time is put a minute after the start, so a result that showed or sorted by the
    // wrong one of the two would not match.
    Meeting m = fixture::meeting(title, startedMs + 60'000);
    db.insertMeeting(m);
    if (transcribe) db.saveTranscript(t, m.id);
    return m.id;
  }
  Speaker linked(const std::string& name, std::int64_t index) {
    Speaker s = speaker(name, false, index, index);
    s.voiceprintID = voice;
    return s;
  }
};

TEST(People, CountsAndTalkFiguresFollowTheActiveContent) {
  People p;
  Speaker me = speaker("Me", true, 0);
  Speaker her = p.linked("Ann", 1);
  Speaker herAgain = p.linked("Ann (2)", 2);

  // Ann speaks 3 s over two speaker rows; an echo and a deleted line of hers do not count.
  Utterance echo = line(her, 9000, 19000, "echo");
  Utterance gone = line(her, 20000, 30000, "gone");
  // Deleted lines are only marked with a time and stay in the transcript, so the figures have to
  // filter them out.
  gone.deletedAt = fixture::at(1);
  Transcript talk{{me, her, herAgain},
                  {line(me, 0, 4000, "hi"), line(her, 4000, 6000, "hello"), line(herAgain, 6000, 7000, "yes"), echo, gone}};
  // echoOf needs the id of a line in talk, so it is set once talk exists; talk holds a copy of the
  // line, which then has to be replaced at index 3.
  echo.echoOf = talk.utterances[0].id;
  talk.utterances[3] = echo;
  UUID both = p.meeting("both", 3'000'000, talk);

  // Ann is a speaker here without a line; the meeting is still listed, with 0 ms and 0 lines.
  UUID silent = p.meeting("silent", 2'000'000, Transcript{{me, her}, {line(me, 0, 5000, "alone")}});
  UUID untranscribed = p.meeting("untranscribed", 4'000'000, Transcript{{her}, {}}, false);
  // Written by SQL to link the voice to a meeting that never went through saveTranscript.
  p.db.writer->write([&](Connection& c) {
    c.execute("INSERT INTO speakers(id, meeting_id, name, is_me, color_index, voiceprint_id) VALUES (?, ?, 'Ann', 0, 0, ?)",
              {UUID::random(), untranscribed, p.voice});
  });
  Utterance onlyDeleted = line(her, 0, 1000, "x");
  onlyDeleted.deletedAt = fixture::at(1);
  UUID allDeleted = p.meeting("all deleted", 5'000'000, Transcript{{her}, {onlyDeleted}});
  p.meeting("stranger", 6'000'000, Transcript{{me}, {line(me, 0, 1000, "nobody linked")}});

  // Counts meetings, not speaker rows: "both" counts once despite two rows for Ann, and with
  // "silent", "untranscribed" and "all deleted" that makes 4. "stranger" has no link to the voice.
  EXPECT_EQ(p.db.voiceprintMeetingCounts(), (std::map<UUID, std::int64_t>{{p.voice, 4}}));

  auto rows = p.db.voiceprintMeetings(p.voice, 10);
  ASSERT_EQ(rows.size(), 2u);  // latest start first; untranscribed and all-deleted are left out
  // Ann has 2000 + 1000 = 3000 ms in 2 lines, and with the 4000 ms of "Me" the total is 7000. The
  // echo and the deleted line, 10 s each, are in neither figure.
  EXPECT_EQ(rows[0], (PersonMeetingRow{both, "both", fixture::at(3'000'000), 3000, 7000, 2}));
  EXPECT_DOUBLE_EQ(rows[0].share(), 3.0 / 7.0);
  EXPECT_EQ(rows[1], (PersonMeetingRow{silent, "silent", fixture::at(2'000'000), 0, 5000, 0}));
  EXPECT_EQ(rows[1].share(), 0.0);
  (void)allDeleted;

  // The limit behaves as in SQLite's LIMIT: 0 gives no rows, 1 the latest, and a negative number
  // means no limit.
  EXPECT_TRUE(p.db.voiceprintMeetings(p.voice, 0).empty());
  EXPECT_EQ(p.db.voiceprintMeetings(p.voice, 1).size(), 1u);
  EXPECT_EQ(p.db.voiceprintMeetings(p.voice, -1).size(), 2u);
  EXPECT_TRUE(p.db.voiceprintMeetings(UUID::random(), 10).empty());
  // A row without any figures has a share of 0.
  EXPECT_EQ((PersonMeetingRow{}.share()), 0.0);
}

}  // namespace
}  // namespace vorn
