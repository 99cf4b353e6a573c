/*
 * Drives a PlaybackStore through its public calls on a fake clock and checks its published values,
 * the positions it commits and, where there is audio, the calls that reach the simulated player. A
 * silent store moves its own position with each tick; a player-backed one reads the player's time
 * instead, except during a scrub or while a seek is in flight. Seeks end only after releaseSeeks()
 * and a drain of the main executor, so tests do both before they expect ticks to follow the
 * player. Commits gather in one shared vector, cleared before the stretch under test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "playback/PlaybackFixture.hpp"
#include "support/Files.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Span = PlaybackStore::UtteranceSpan;

class PlaybackStoreTest : public testing::PlaybackFixture {};

// One tick is worth 50 ms times the rate, cut to whole milliseconds: 0.75 gives 37, not 37.5. The
// first commit comes once the position has moved 5000 ms or more, at 37 a tick that is 136 * 37 =
// 5032, and the end commits 0 instead of 10000.
TEST_F(PlaybackStoreTest, SilentClockAdvancesByTheRateAndStopsAtTheEnd) {
  struct Row {
    double rate;
    std::int64_t step;
    std::vector<std::int64_t> commits;  // during and at the end of a run from 0
  } rows[] = {
      {1.0, 50, {5000, 0}},
      {2.5, 125, {5000, 0}},
      {0.75, 37, {5032, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    commits.clear();
    auto store = makeStore(10000, 0);
    EXPECT_FALSE(store->hasRealAudio());
    EXPECT_EQ(store->durationMs.value(), 10000);
    store->setRate(row.rate);
    // Drops whatever was committed during setup, so the row counts the run alone.
    commits.clear();
    store->play();
    tick();
    EXPECT_EQ(store->currentMs.value(), row.step);
    int ticks = 1;
    // The bound keeps a store that never stops from hanging the test.
    while (store->isPlaying.value() && ticks < 1000) {
      tick();
      ++ticks;
    }
    // Rounded up, since the last tick may be cut short: 270 ticks of 37 reach 9990 and the 271st
    // stops at 10000.
    EXPECT_EQ(ticks, static_cast<int>((10000 + row.step - 1) / row.step));
    EXPECT_EQ(store->currentMs.value(), 10000);
    EXPECT_FALSE(store->isTicking());
    EXPECT_EQ(commits, row.commits);
  }
}

TEST_F(PlaybackStoreTest, SilentPlayAtTheEndStartsOver) {
  // Starting at the full length leaves nothing to play, so play() rewinds and commits the 0 at
  // once, before a tick.
  auto store = makeStore(1000, 1000);
  EXPECT_EQ(store->currentMs.value(), 1000);
  store->play();
  EXPECT_EQ(store->currentMs.value(), 0);
  EXPECT_EQ(commits, (std::vector<std::int64_t>{0}));
  tick();
  EXPECT_TRUE(store->isPlaying.value());
  EXPECT_EQ(store->currentMs.value(), 50);
}

// A position within 500 ms of the end is committed as 0: 9500 gives 0, 9499 gives itself. Seeks
// outside the length are clamped first, so 10001 becomes 10000 and then commits 0.
TEST_F(PlaybackStoreTest, CommitsClampAndForgetTheLastHalfSecond) {
  struct Row {
    std::int64_t seekTo;
    std::int64_t position;
    std::int64_t committed;
  } rows[] = {
      {-10, 0, 0}, {10001, 10000, 0}, {9600, 9600, 0}, {9500, 9500, 0}, {9499, 9499, 9499}, {4000, 4000, 4000},
  };
  auto store = makeStore(10000, 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seekTo);
    commits.clear();
    store->seek(row.seekTo);
    EXPECT_EQ(store->currentMs.value(), row.position);
    store->pause();
    // One entry comes from the seek and one from the pause, which commits even though nothing was
    // playing.
    EXPECT_EQ(commits, (std::vector<std::int64_t>{row.committed, row.committed}));
    // This keeps the play head, not the value handed to the callback: after a seek to 9600 it is
    // 9600 while the commit was 0.
    EXPECT_EQ(store->lastCommittedMs(), row.position);
  }
}

TEST_F(PlaybackStoreTest, ScrubMovesOnlyThePublishedPlayHead) {
  auto store = makeStore(10000, 0, audioFile("a.wav", 10000));
  // A seek still in flight would also keep ticks from reading the player, and the scrub below
  // would prove nothing.
  players.last()->releaseSeeks();
  settle();
  store->play();
  commits.clear();
  store->endScrub();  // without beginScrub: nothing
  EXPECT_TRUE(commits.empty());
  store->beginScrub();
  store->scrub(7000);
  store->scrub(20000);
  EXPECT_EQ(store->currentMs.value(), 10000);
  store->scrub(7000);
  tick(3);  // the tick neither reads the player nor commits while scrubbing
  EXPECT_EQ(store->currentMs.value(), 7000);
  EXPECT_EQ(players.last()->pendingSeeks(), 0u);
  EXPECT_TRUE(commits.empty());
  store->endScrub();
  EXPECT_FALSE(store->isScrubbing.value());
  // The player hears of the scrub once, at its end and with the last position; the 20000 on the
  // way never reaches it.
  EXPECT_EQ(players.last()->seekTargets(), (std::vector<std::int64_t>{7000}));
  EXPECT_EQ(commits, (std::vector<std::int64_t>{7000}));
  // skip() counts in seconds: 7000 ms less 10 s falls below zero and clamps to 0.
  store->skip(-10);
  EXPECT_EQ(store->currentMs.value(), 0);
}

TEST_F(PlaybackStoreTest, CurrentUtteranceFollowsThePlayHead) {
  const UUID a = UUID::random(), b = UUID::random(), c = UUID::random();
  auto store = makeStore(10000, 0);
  int announcements = 0;
  auto subscription = store->currentUtteranceID.observe([&](const auto&) { ++announcements; });
  // Spans take in their start but not their end, so 1000 belongs to b and 4000 to none. Where b
  // and c overlap the later start wins: 2600 gives c, while 2400, before c begins, gives b. The
  // longest span, b with 2000 ms, sets maxSpanMs().
  store->setUtteranceSpans({{a, 0, 1000}, {b, 1000, 3000}, {c, 2500, 4000}});
  EXPECT_EQ(store->maxSpanMs(), 2000);
  struct Row {
    std::int64_t ms;
    std::optional<UUID> expected;
  } rows[] = {{999, a}, {1000, b}, {2600, c}, {2400, b}, {4000, std::nullopt}, {0, a}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms);
    store->seek(row.ms);
    EXPECT_EQ(store->currentUtteranceID.value(), row.expected);
  }
  // Published only when it changes: six positions, six different answers.
  const int before = announcements;
  // 10 lies in a, like the 0 before it.
  store->scrub(10);
  EXPECT_EQ(announcements, before);

  // These spans leave a gap from 1000 to 2000, and a position inside it has no utterance.
  store->setUtteranceSpans({{a, 0, 1000}, {b, 2000, 3000}});
  store->seek(1500);
  EXPECT_EQ(store->currentUtteranceID.value(), std::nullopt);
  store->seek(2000);
  // The play head sits in b here; removing the spans must clear the answer without another seek.
  store->setUtteranceSpans({});
  EXPECT_EQ(store->currentUtteranceID.value(), std::nullopt);
  EXPECT_EQ(store->maxSpanMs(), 0);
}

TEST_F(PlaybackStoreTest, VolumeAndMute) {
  auto store = makeStore(10000, 0, audioFile("a.wav", 1000));
  auto player = players.last();
  store->setVolume(0.6);
  // Muting publishes 0 and keeps the 0.6 aside for the next toggle; the player is told of both
  // changes.
  store->toggleMute();
  EXPECT_EQ(store->volume.value(), 0.0);
  EXPECT_EQ(player->volume(), 0.0f);
  store->toggleMute();
  EXPECT_EQ(store->volume.value(), 0.6);
  EXPECT_EQ(player->volume(), 0.6f);

  struct Row {
    double from, step, to;
  } rows[] = {{0.9, 0.3, 1.0}, {0.1, -0.5, 0.0}, {0.5, 0.25, 0.75}};
  // Steps clamp to the range 0 to 1: 0.9 + 0.3 stops at 1.0 and 0.1 - 0.5 at 0.0.
  for (const Row& row : rows) {
    store->setVolume(row.from);
    store->adjustVolume(row.step);
    EXPECT_EQ(store->volume.value(), row.to) << row.from << " " << row.step;
  }
  // Reaching 0 by steps is no mute: unmuting restores the volume from before the last mute.
  store->setVolume(0.2);
  store->adjustVolume(-0.5);
  // A volume of 0 is taken as muted, so this toggle restores: the 0.6 saved by the mute above, not
  // the 0.2 set just now.
  store->toggleMute();
  EXPECT_EQ(store->volume.value(), 0.6);

  auto fresh = makeStore(1000, 0);
  // With no mute before it there is no saved volume, and full volume comes back.
  fresh->adjustVolume(-1);
  fresh->toggleMute();
  EXPECT_EQ(fresh->volume.value(), 1.0);
}

TEST_F(PlaybackStoreTest, PlayerBackedStoreFollowsThePlayer) {
  // The file's 10000 ms replace the 3000 passed in, so the start at 4000 is kept although it lies
  // beyond the passed length.
  auto store = makeStore(3000, 4000, audioFile("a.wav", 10000));
  auto player = players.last();
  EXPECT_TRUE(store->hasRealAudio());
  EXPECT_EQ(store->durationMs.value(), 10000);
  EXPECT_EQ(store->currentMs.value(), 4000);
  EXPECT_EQ(store->seekInFlight(), 1);
  EXPECT_EQ(player->seekTargets(), (std::vector<std::int64_t>{4000}));
  player->releaseSeeks();
  // The end of the seek is reported through the main executor, so seekInFlight() falls only after
  // this drain.
  SerialExecutor::main().drain();
  EXPECT_EQ(store->seekInFlight(), 0);

  store->setRate(2.0);
  EXPECT_TRUE(player->playCalls().empty()) << "a paused player keeps its rate until play";
  store->play();
  EXPECT_EQ(player->playCalls(), (std::vector<float>{2.0f}));
  // Two ticks of 50 ms at double speed add 200 ms.
  tick(2);
  EXPECT_EQ(store->currentMs.value(), 4200);

  // No player-time read while a seek is in flight: the player still reports ~4250.
  store->seek(8000);
  tick(2);
  EXPECT_EQ(store->currentMs.value(), 8000);
  player->releaseSeeks();
  SerialExecutor::main().drain();
  tick();
  EXPECT_EQ(store->currentMs.value(), 8100);

  store->setRate(1.5);
  // While playing, a new rate takes effect through another play call.
  EXPECT_EQ(player->playCalls(), (std::vector<float>{2.0f, 1.5f}));

  // A time that is not a number leaves the position alone.
  player->setTimeUnknown(true);
  tick();
  EXPECT_EQ(store->currentMs.value(), 8100);
  player->setTimeUnknown(false);

  // The player reaches the end and pauses by itself: the store follows and commits 0.
  commits.clear();
  // About 25 ticks of 75 ms remain. Less than 5 s lies beyond the seek to 8000, so no periodic
  // commit joins the one at the end.
  for (int i = 0; i < 100 && store->isPlaying.value(); ++i) tick();
  EXPECT_FALSE(store->isPlaying.value());
  EXPECT_EQ(store->currentMs.value(), 10000);
  EXPECT_EQ(commits, (std::vector<std::int64_t>{0}));
  EXPECT_FALSE(store->isTicking());

  // Play at the end rewinds first.
  commits.clear();
  store->play();
  EXPECT_EQ(store->currentMs.value(), 0);
  // seekTargets() holds the seeks since the last release, so 4000 and 8000 are no longer in it.
  EXPECT_EQ(player->seekTargets(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(commits, (std::vector<std::int64_t>{0}));
}

TEST_F(PlaybackStoreTest, TicksCommitEveryFiveSecondsOfMovement) {
  auto store = makeStore(60000, 0, audioFile("a.wav", 20000));
  players.last()->releaseSeeks();
  SerialExecutor::main().drain();
  commits.clear();
  store->play();
  // 310 ticks are 15500 ms: past 5000, 10000 and 15000, but short of the last half second of the
  // 20000 ms file. A commit falls on the first tick past its mark, hence a window instead of exact
  // values.
  tick(310);
  ASSERT_EQ(commits.size(), 3u);
  for (std::size_t i = 0; i < commits.size(); ++i) {
    EXPECT_GE(commits[i], static_cast<std::int64_t>(5000 * (i + 1)));
    EXPECT_LT(commits[i], static_cast<std::int64_t>(5000 * (i + 1) + 100));
  }
}

TEST_F(PlaybackStoreTest, StartingLogsTheKindOfStore) {
  auto silent = makeStore(1000, 0);
  // A path that does not open leaves a silent store with the passed length; the log still tells it
  // from a store given no path.
  auto missing = makeStore(1000, 0, temp / "nothing.m4a");
  EXPECT_FALSE(missing->hasRealAudio());
  EXPECT_EQ(missing->durationMs.value(), 1000);
  auto real = makeStore(1000, 0, audioFile("a.wav", 2000));
  const auto messages = events();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "player.silent hasURL=false");
  EXPECT_EQ(messages[1], "player.silent hasURL=true");
  EXPECT_EQ(messages[2], "player.ready durationMs=2000 privateListening=true");
  systemAudio.setOutput(SystemAudioOutput{SystemAudioOutput::Port::speaker, "bluetooth"});
  auto loud = makeStore(1000, 0, audioFile("b.wav", 1000));
  EXPECT_EQ(events().back(), "player.ready durationMs=1000 privateListening=false");
}

TEST_F(PlaybackStoreTest, WaveformArrivesOnTheMainThread) {
  auto store = makeStore(1000, 0, audioFile("a.wav", 2000));
  EXPECT_TRUE(store->waveformPeaks.value().empty());
  // Peaks are computed in the background and published on the main executor; settle() runs both to
  // their end.
  settle();
  EXPECT_EQ(store->waveformPeaks.value().size(), 240u);
  EXPECT_TRUE(fs::exists(temp / "waveform.peaks"));
}

TEST_F(PlaybackStoreTest, ReleasingTheStoreStopsThePlayer) {
  auto store = makeStore(1000, 0, audioFile("a.wav", 2000));
  auto player = players.last();
  store->play();
  store.reset();
  // settle() moves no clock, so the 2000 ms file cannot have run out: the pause comes from the
  // release.
  settle();
  EXPECT_TRUE(player->isClosed());
  EXPECT_EQ(player->state(), AudioPlayerState::paused);
}

// Adds the layout that attaching works on: an audio folder inside the meeting folder, and the
// listening file playback.m4a beside it.
class PlaybackAttachTest : public testing::PlaybackFixture {
 protected:
  // A meeting folder with its (empty) audio folder.
  fs::path audioFolder() {
    fs::create_directories(temp / "meeting" / "audio");
    return temp / "meeting" / "audio";
  }
  fs::path listeningFile() {
    // Three seconds of interleaved stereo at 48 kHz, which is where the duration of 3000 ms
    // expected after attaching comes from.
    std::vector<float> samples(48000 * 2 * 3, 0.1f);
    testing::writeM4A(temp / "meeting" / "playback.m4a", 48000, 2, samples);
    return temp / "meeting" / "playback.m4a";
  }
};

TEST_F(PlaybackAttachTest, AttachesTheListeningFileToAPlayingSilentStore) {
  const fs::path folder = audioFolder();
  const fs::path url = listeningFile();
  auto store = makeStore(10000, 1500);
  store->setVolume(0.4);
  store->setRate(2.0);
  store->play();
  // One 50 ms tick at double speed takes the play head from 1500 to 1600, where the attached
  // player has to pick up.
  tick();
  store->attachAudioWhenReady(folder, url);
  settle();
  ASSERT_TRUE(store->hasRealAudio());
  auto player = players.last();
  EXPECT_EQ(store->durationMs.value(), 3000);
  EXPECT_EQ(player->volume(), 0.4f);
  // The silent clock's position carries over, not clamped to the new length.
  EXPECT_EQ(player->seekTargets(), (std::vector<std::int64_t>{1600}));
  EXPECT_EQ(player->playCalls(), (std::vector<float>{2.0f}));
  EXPECT_EQ(store->waveformPeaks.value().size(), 240u);
  EXPECT_EQ(events().back(), "attach.done durationMs=3000 privateListening=true");

  // A second attach does nothing and logs nothing.
  const auto logged = events().size();
  store->attachAudioWhenReady(folder, url);
  settle();
  EXPECT_EQ(players.count(), 1u);
  EXPECT_EQ(events().size(), logged);
}

TEST_F(PlaybackAttachTest, FailuresAreLoggedWithWhetherTheMixdownWorked) {
  {
    SCOPED_TRACE("the mixdown fails: an audio folder without audio");
    auto store = makeStore(10000, 0);
    // This case has to run first: once playback.m4a exists, the mixdown is reported as working
    // even with an empty audio folder, and the next two cases rely on that.
    store->attachAudioWhenReady(audioFolder(), temp / "meeting" / "playback.m4a");
    settle();
    EXPECT_FALSE(store->hasRealAudio());
    EXPECT_EQ(events().back(), "attach.failed mixdown=false");
  }
  const fs::path url = listeningFile();
  {
    SCOPED_TRACE("the store is gone when the file is ready");
    auto store = makeStore(10000, 0);
    store->attachAudioWhenReady(audioFolder(), url);
    // Released before the main executor is drained, so no store is left to take the finished file.
    store.reset();
    settle();
    EXPECT_EQ(events().back(), "attach.failed mixdown=true");
  }
  {
    SCOPED_TRACE("the file to attach does not open");
    auto store = makeStore(10000, 0);
    // playback.m4a is in place, so the mixdown counts as working; the path to attach is a
    // different one and does not exist.
    store->attachAudioWhenReady(audioFolder(), temp / "meeting" / "other.m4a");
    settle();
    EXPECT_FALSE(store->hasRealAudio());
    EXPECT_EQ(events().back(), "attach.failed mixdown=true");
  }
  EXPECT_EQ(players.count(), 0u);
}

}  // namespace
}  // namespace vorn
