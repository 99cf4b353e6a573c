// The hole counter of the capture tests: a 1 kHz tone with another application's 3 kHz
// tone under it, as the track, as the room heard it and as a monitor of the application's
// stream heard it, with audio cut out of any. Every piece the track lost where both heard
// the tone is found, where it was lost, however short and wherever it falls; nothing else
// is, not even the jump in phase with which a busy PipeWire plays a player's dropout. A
// piece the track lost where an excuse hides it still leaves the track short of the
// stream's monitor, and a run that excuses nearly everything judges too little to pass.
// Once on tones made here, in every case, and once on real recordings (recordings/).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "CaptureEngineSupport.hpp"
#include "support/ToneHoles.hpp"
#include "support/Tones.hpp"

namespace vorn {
namespace {

using testing::kToneBlockFrames;
using testing::Stretch;

constexpr double kRate = 48000;
constexpr double kToneSeconds = 10;
constexpr std::size_t kBlocks = static_cast<std::size_t>(kToneSeconds * kRate) / kToneBlockFrames;

// Audio lost at `at` seconds from the tone's onset, `frames` long.
struct Cut {
  double at;
  std::size_t frames;
  std::size_t first() const { return static_cast<std::size_t>(std::lround(at * kRate)); }
};

// `lead` seconds of the other application alone, then the tone of `peak` over it for
// kToneSeconds, then the other alone for half a second; 16-bit.
std::vector<std::int16_t> recording(double lead, double peak) {
  const auto onset = static_cast<std::size_t>(lead * kRate);
  const auto frames = onset + static_cast<std::size_t>((kToneSeconds + 0.5) * kRate);
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double value = 0.1 * std::sin(2 * std::numbers::pi * 3000 * static_cast<double>(i) / kRate);
    if (i >= onset && i - onset < static_cast<std::size_t>(kToneSeconds * kRate)) {
      value += peak * std::sin(2 * std::numbers::pi * 1000 * static_cast<double>(i - onset) / kRate);
    }
    samples[i] = static_cast<std::int16_t>(std::lround(value * 32767));
  }
  return samples;
}

// Silence where the cut was, as a timeline that keeps its length leaves it.
void silence(std::vector<std::int16_t>& samples, std::size_t onset, const Cut& cut) {
  std::fill_n(samples.begin() + static_cast<std::ptrdiff_t>(onset + cut.first()), cut.frames, std::int16_t{0});
}

// The cut taken out, the rest following on earlier, as a ring that drops a piece leaves it.
void takeOut(std::vector<std::int16_t>& samples, std::size_t onset, const Cut& cut) {
  const auto from = samples.begin() + static_cast<std::ptrdiff_t>(onset + cut.first());
  samples.erase(from, from + static_cast<std::ptrdiff_t>(cut.frames));
}

constexpr std::size_t kQuantum = 1008;  // 21 ms: what PipeWire hands over at once
constexpr std::size_t kTenth = 4800;

std::size_t at(double seconds) { return static_cast<std::size_t>(std::lround(seconds * kRate)); }

// 5 ms missed every 50 ms over [from, to) seconds: with 25 ms excused either side of each,
// nothing there is judged.
std::vector<Cut> missedThroughout(double from, double to) {
  std::vector<Cut> cuts;
  for (double t = from; t + 0.005 < to; t += 0.05) cuts.push_back({t, 240});
  return cuts;
}

// How the track differs from the tone, and what the counter must make of it.
struct HoleCase {
  std::string name;
  std::vector<Cut> silencedInTrack;
  std::vector<Cut> removedFromTrack;  // in order, each counted after the ones before are taken out
  std::vector<Cut> missedInRoom;
  std::vector<Cut> missedInStream;
  std::vector<Stretch> expected;  // frames from the onset
  std::int64_t shortBy = 0;       // frames of tone the track lacks against the stream's monitor
  bool judgedEnough = true;
  bool lengthUnknown = false;  // the room lacks as much: the server gave its copies different audio
  friend void PrintTo(const HoleCase& c, std::ostream* out) { *out << c.name; }
};

// The track, the room and the stream's monitor after the case's cuts, each with the onset
// its tone has then.
struct Recorded {
  std::vector<std::int16_t> track, room, stream;
  std::size_t trackOnset = 0, roomOnset = 0, streamOnset = 0;
};

void cut(Recorded& r, const std::vector<Cut>& silencedInTrack, const std::vector<Cut>& removedFromTrack,
         const std::vector<Cut>& missedInRoom, const std::vector<Cut>& missedInStream,
         const std::function<std::optional<std::size_t>(const std::vector<std::int16_t>&)>& onsetOf) {
  for (const Cut& c : silencedInTrack) silence(r.track, r.trackOnset, c);
  for (const Cut& c : removedFromTrack) takeOut(r.track, r.trackOnset, c);
  for (const Cut& c : missedInRoom) silence(r.room, r.roomOnset, c);
  for (const Cut& c : missedInStream) silence(r.stream, r.streamOnset, c);
  // A track that lost the tone's start begins it later, as the test would find it.
  r.trackOnset = onsetOf(r.track).value_or(r.track.size());
}

void expectStretches(const std::vector<Stretch>& found, const std::vector<Stretch>& expected) {
  ASSERT_EQ(found.size(), expected.size()) << "found " << testing::describe(found);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("expected " + testing::describe({expected[i]}) + ", found " + testing::describe(found));
    EXPECT_NEAR(static_cast<double>(found[i].first), static_cast<double>(expected[i].first), kToneBlockFrames);
    EXPECT_NEAR(static_cast<double>(found[i].end), static_cast<double>(expected[i].end), kToneBlockFrames);
  }
}

class ToneHolesTest : public ::testing::TestWithParam<HoleCase> {};

// A player's dropout that nobody heard, in the track as in both recordings.
const Cut kDropout{6.0, kTenth};

INSTANTIATE_TEST_SUITE_P(
    MadeTones, ToneHolesTest,
    ::testing::Values(
        HoleCase{"CleanTone", {}, {}, {}, {}, {}},
        HoleCase{"LostQuantum", {{4.321, kQuantum}}, {}, {}, {}, {{at(4.321), at(4.321) + kQuantum}}, kQuantum},
        // A tenth of a second that straddles two tenths fills neither.
        HoleCase{"TenthAcrossATenthBoundary", {{5.05, kTenth}}, {}, {}, {}, {{at(5.05), at(5.05) + kTenth}}, kTenth},
        HoleCase{"QuantumAtTheVeryEnd",
                 {{kToneSeconds - 0.021, kQuantum}},
                 {},
                 {},
                 {},
                 {{at(10) - kQuantum, at(10)}},
                 kQuantum},
        // Taken out rather than silenced, the tone ends a quantum early; 21 ms are whole
        // periods, so nothing marks where.
        HoleCase{"QuantumTakenOut", {}, {{4.321, kQuantum}}, {}, {}, {{at(10) - kQuantum, at(10)}}, kQuantum},
        // PipeWire's quantum beside a small player's buffer, silenced across a block boundary:
        // under half in both blocks.
        HoleCase{"SmallQuantumAcrossABlockBoundary",
                 {{3.19733, 256}},
                 {},
                 {},
                 {},
                 {{at(3.19733), at(3.19733) + 256}},
                 256},
        // The same silence, 10 frames shorter in the stream: the track's block reads just
        // under half, the stream's just over, and the stream did not hear it in full.
        HoleCase{"SilenceTheStreamHeardInPart", {{2.5, 125}}, {}, {}, {{2.5, 115}}, {}, 10},
        // The player itself went silent: neither heard it.
        HoleCase{"GapNobodyHeard", {kDropout}, {}, {kDropout}, {kDropout}, {}},
        // The server never handed it to a monitor of the stream; the room heard it.
        HoleCase{"GapNoMonitorOfTheStreamWasGiven", {{6.0, kQuantum}}, {}, {}, {{6.0, kQuantum}}, {}},
        // The player dropped out: the room heard 10 ms of silence, the monitor of the
        // stream 5 ms, and the track has none, so its tone ends 5 ms early. Nothing is lost.
        HoleCase{"DropoutShiftsTheToneEnd", {}, {{6.0, 240}}, {{6.0, 480}}, {{6.0, 240}}, {}},
        // What one of them missed excuses its own stretch and 25 ms either side, not a
        // quantum 30 ms after it.
        HoleCase{"QuantumBesideWhatTheRoomMissed",
                 {{3.13, kQuantum}},
                 {},
                 {{3.0, kTenth}},
                 {},
                 {{at(3.13), at(3.13) + kQuantum}},
                 kQuantum,
                 true,
                 true},
        HoleCase{"QuantumBesideWhatTheStreamMissed",
                 {{7.31, kQuantum}},
                 {},
                 {},
                 {{7.18, kTenth}},
                 {{at(7.31), at(7.31) + kQuantum}},
                 static_cast<std::int64_t>(kQuantum) - static_cast<std::int64_t>(kTenth)},
        // Each monitor of the stream given its own copy of a dropout, 15 ms apart.
        HoleCase{"DropoutAQuantumOrAFewApart", {{3.19, 256}}, {}, {}, {{3.205, 256}}, {}},
        HoleCase{"QuantumAndTenthApart",
                 {{1.2345, kQuantum}, {7.95, kTenth}},
                 {},
                 {},
                 {},
                 {{at(1.2345), at(1.2345) + kQuantum}, {at(7.95), at(7.95) + kTenth}},
                 kQuantum + kTenth},
        // Losses an excuse elsewhere hid: the dropout nobody heard leaves the tone's end
        // unjudged for as long as it lasted, but the track still holds a quantum less of
        // the tone than the stream's monitor heard.
        HoleCase{"FirstQuantumLostBesideADropout", {{0, kQuantum}, kDropout}, {}, {kDropout}, {kDropout}, {}, kQuantum},
        HoleCase{"QuantumTakenOutBesideADropout",
                 {kDropout},
                 {{4.321, kQuantum}},
                 {kDropout},
                 {kDropout},
                 {},
                 kQuantum},
        // The room missed something every 50 ms: nothing is judged, which shows nothing.
        HoleCase{"EveryBlockExcused", {}, {}, missedThroughout(0, kToneSeconds), {}, {}, 0, false},
        HoleCase{"MostBlocksExcused", {}, {}, missedThroughout(0, kToneSeconds * 0.15), {}, {}, 0, false},
        HoleCase{"AFewBlocksExcused", {}, {}, missedThroughout(0, kToneSeconds * 0.05), {}, {}, 0, true}),
    [](const auto& info) { return info.param.name; });

// The track is at the tone's own peak, the room at the level a server's mix may give it,
// each with its own lead before the onset. A found stretch may differ from the cut by a
// block at either end (a block half cut reads half the tone).
TEST_P(ToneHolesTest, FindsEveryPieceTheTrackLostWhereTheToneWasHeard) {
  const HoleCase& c = GetParam();
  Recorded r{recording(0.3, 0.5), recording(0.77, 0.35), recording(0.51, 0.5)};
  r.trackOnset = *testing::onsetIndex(r.track);
  r.roomOnset = *testing::onsetIndex(r.room);
  r.streamOnset = *testing::onsetIndex(r.stream);
  cut(r, c.silencedInTrack, c.removedFromTrack, c.missedInRoom, c.missedInStream, testing::onsetIndex);

  const auto found = testing::findToneHoles(r.track, r.trackOnset, {&r.room, r.roomOnset}, {&r.stream, r.streamOnset},
                                            at(kToneSeconds), 0.5);

  EXPECT_NEAR(found.trackMedian, 0.5, 0.005);
  EXPECT_THAT(found.heardMedians,
              ::testing::ElementsAre(::testing::DoubleNear(0.35, 0.005), ::testing::DoubleNear(0.5, 0.005)));
  expectStretches(found.holes, c.expected);
  EXPECT_NEAR(static_cast<double>(found.shortBy), static_cast<double>(c.shortBy), testing::kShortByTolerance / 4);
  EXPECT_EQ(found.judgedEnough(), c.judgedEnough) << found.judged << " of " << found.toneBlocks << " blocks judged";
  EXPECT_EQ(found.lengthUnknown(), c.lengthUnknown) << "the room " << found.roomShortBy << " frames short";
}

// The runs of zeros a track's tone has, and which of them the stream itself did not: a
// stream's dropout reaches its every monitor, a quantum or a few apart, and is no loss.
struct ZeroCase {
  std::string name;
  std::vector<Cut> silencedInTrack;
  std::vector<Cut> silencedInStream;
  std::vector<Stretch> lostOnTheWay;  // frames from the onset
  std::optional<std::size_t> lengthWithin = std::nullopt;  // the stream's run must be as long
  friend void PrintTo(const ZeroCase& c, std::ostream* out) { *out << c.name; }
};

class ZeroRunsTest : public ::testing::TestWithParam<ZeroCase> {};

INSTANTIATE_TEST_SUITE_P(
    MadeTones, ZeroRunsTest,
    ::testing::Values(ZeroCase{"CleanTone", {}, {}, {}},
                      ZeroCase{"QuantumLostOnTheWay", {{4.321, 512}}, {}, {{at(4.321), at(4.321) + 512}}},
                      ZeroCase{"UnderFiveMillisecondsIsNoRun", {{2.5, 200}}, {}, {}},
                      ZeroCase{"TheStreamsOwnDropout", {{6.0, kQuantum}}, {{6.0, kQuantum}}, {}},
                      ZeroCase{"TheSameDropoutAFewQuantaApart", {{3.19, 512}}, {{3.214, 512}}, {}},
                      // A dropout of the stream excuses its own neighbourhood, not a run 30 ms on.
                      ZeroCase{"ADropoutBesideALoss",
                               {{3.19, 512}, {3.2407, 512}},
                               {{3.19, 512}},
                               {{at(3.2407), at(3.2407) + 512}}},
                      // A run at the tone's very start moves its onset, and is no run within it.
                      ZeroCase{"TheFirstQuantum", {{0, kQuantum}}, {}, {}},
                      // Where the stream's run must be as long as the track's: its own dropout
                      // is, to the sample; a quantum lost beside it is not the stream's.
                      ZeroCase{"TheStreamsOwnDropoutAsLong", {{6.0, kQuantum}}, {{6.0, kQuantum}}, {}, 2},
                      ZeroCase{"AQuantumLostBesideTheStreamsOwn",
                               {{3.19, 1024}},
                               {{3.19, 512}},
                               {{at(3.19), at(3.19) + 1024}},
                               2},
                      ZeroCase{"AQuantumLostBesideTheStreamsOwnWhereAnyNearRunCounts", {{3.19, 1024}}, {{3.19, 512}}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_P(ZeroRunsTest, FindsTheRunsTheStreamDidNotHave) {
  const ZeroCase& c = GetParam();
  Recorded r{recording(0.3, 0.5), {}, recording(0.51, 0.5)};
  r.trackOnset = *testing::onsetIndex(r.track);
  r.streamOnset = *testing::onsetIndex(r.stream);
  cut(r, c.silencedInTrack, {}, {}, c.silencedInStream, testing::onsetIndex);

  const auto found =
      testing::findZeroRuns(r.track, r.trackOnset, {&r.stream, r.streamOnset}, at(kToneSeconds), c.lengthWithin);

  const auto longEnough = std::count_if(c.silencedInTrack.begin(), c.silencedInTrack.end(),
                                        [](const Cut& cut) { return cut.at > 0 && cut.frames >= kToneBlockFrames; });
  EXPECT_EQ(found.runs.size(), static_cast<std::size_t>(longEnough)) << testing::describe(found.runs);
  expectStretches(found.lostOnTheWay, c.lostOnTheWay);
}

// The runs of zeros the stream did not have, each held against the counts of dropped
// frames the capture logged near it: a count covers a run only where it was logged from
// half a second before the run began to (here, in a 10-s tone) two seconds after it ended,
// and only with frames no other run took.
struct CountCase {
  std::string name;
  std::vector<Cut> silencedInTrack;
  std::vector<Cut> silencedInStream;
  std::vector<std::pair<double, std::int64_t>> logged;  // seconds from the onset, frames
  std::vector<std::string> expected;                     // for each run in the track, in order
  friend void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }
};

std::string accountedBy(const testing::AccountedRun& run) {
  switch (run.by) {
    case testing::AccountedRun::By::theStream: return "the stream's";
    case testing::AccountedRun::By::nothing: return "not counted";
    case testing::AccountedRun::By::counts: break;
  }
  std::string text = "counted by";
  for (const std::size_t count : run.counts) text += " " + std::to_string(count);
  return text;
}

class LoggedCountsTest : public ::testing::TestWithParam<CountCase> {};

INSTANTIATE_TEST_SUITE_P(
    MadeTones, LoggedCountsTest,
    ::testing::Values(
        CountCase{"ACountNearTheRun", {{4.321, 512}}, {}, {{4.8, 512}}, {"counted by 0"}},
        CountCase{"ACountLoggedLongAfterTheRun", {{2.0, 512}}, {}, {{6.0, 512}}, {"not counted"}},
        CountCase{"ACountLoggedBeforeTheRunPlayed", {{7.0, 512}}, {}, {{5.0, 512}}, {"not counted"}},
        CountCase{"ACountShorterThanTheRun", {{4.0, 1024}}, {}, {{4.2, 512}}, {"not counted"}},
        CountCase{"OneCountForTwoRuns", {{3.0, 512}, {3.5, 512}}, {}, {{3.6, 512}}, {"counted by 0", "not counted"}},
        // A pass of the capture logs together everything counted since the last.
        CountCase{"OneCountOfBothRuns", {{3.0, 512}, {3.5, 512}}, {}, {{3.6, 1024}}, {"counted by 0", "counted by 0"}},
        CountCase{"ARunCountedOverTwoPasses", {{4.0, 1024}}, {}, {{4.2, 512}, {4.4, 512}}, {"counted by 0 1"}},
        CountCase{"TheStreamsOwnRunTakesNoCount",
                  {{3.0, 512}, {3.5, 512}},
                  {{3.0, 512}},
                  {{3.6, 512}},
                  {"the stream's", "counted by 0"}},
        // The first run can use only the first count; the second either: each is covered.
        CountCase{"AnEarlierRunTakesTheEarlierCount",
                  {{2.0, 512}, {3.5, 512}},
                  {},
                  {{5.2, 512}, {3.8, 512}},
                  {"counted by 1", "counted by 0"}}),
    [](const auto& info) { return info.param.name; });

TEST_P(LoggedCountsTest, EveryRunTheStreamDidNotHaveIsCoveredByACountNearIt) {
  const CountCase& c = GetParam();
  Recorded r{recording(0.3, 0.5), {}, recording(0.51, 0.5)};
  r.trackOnset = *testing::onsetIndex(r.track);
  r.streamOnset = *testing::onsetIndex(r.stream);
  cut(r, c.silencedInTrack, {}, {}, c.silencedInStream, testing::onsetIndex);
  std::vector<testing::LoggedDrop> drops;
  for (const auto& [seconds, frames] : c.logged) drops.push_back({static_cast<std::int64_t>(at(seconds)), frames});

  const auto accounted =
      testing::accountForRuns(testing::findZeroRuns(r.track, r.trackOnset, {&r.stream, r.streamOnset}, at(kToneSeconds)),
                              drops, static_cast<std::int64_t>(at(0.5)), static_cast<std::int64_t>(at(2)));

  std::vector<std::string> found;
  for (const auto& run : accounted) found.push_back(accountedBy(run));
  EXPECT_EQ(found, c.expected) << testing::describe(accounted, drops);
}

// Recordings of PipeWire with half the cores busy, in tests/audio/recordings: a track and
// the room heard, and where there is one, the listener's own monitor of the stream (where
// there is none, the track stands for it: the tap's track is that stream's audio).
//  - PipeWireBusy: the first 3 s of the tone, of a run in which the server held the
//    application's stream back 4.5 s.
//  - PipeWireDropout: a second of the tone from 4.5 s on, in which the player dropped out
//    at 0.46 s: PipeWire played a quantum of it a quantum early, then a quantum of
//    silence, in the track and in the stream alike; the room heard its own silence.
struct RecordedCase {
  std::string recording;
  std::string name;
  std::vector<Cut> silencedInTrack;
  std::vector<Cut> removedFromTrack;
  std::vector<Cut> missedInRoom;
  std::vector<Cut> dropouts;  // a player's silence, in the track and in both recordings
  std::vector<Stretch> expected;  // frames from the onset
  std::int64_t shortBy = 0;
  bool judgedEnough = true;
  bool lengthUnknown = false;
  friend void PrintTo(const RecordedCase& c, std::ostream* out) { *out << c.recording << "_" << c.name; }
};

class ToneHolesInARecordingTest : public ::testing::TestWithParam<RecordedCase> {};

INSTANTIATE_TEST_SUITE_P(
    PipeWire, ToneHolesInARecordingTest,
    ::testing::Values(
        RecordedCase{"PipeWireBusy", "AsRecorded", {}, {}, {}, {}, {}},
        RecordedCase{"PipeWireBusy",
                     "LostQuantum",
                     {{1.2345, kQuantum}},
                     {},
                     {},
                     {},
                     {{at(1.2345), at(1.2345) + kQuantum}},
                     kQuantum},
        RecordedCase{"PipeWireBusy",
                     "TenthAcrossATenthBoundary",
                     {{2.05, kTenth}},
                     {},
                     {},
                     {},
                     {{at(2.05), at(2.05) + kTenth}},
                     kTenth},
        // The room's miss hides the hole, not that the stream's monitor heard a quantum more;
        // but with the room short of it as well, the server is seen to have handed its
        // copies of the stream different audio, and the track's length says nothing.
        RecordedCase{"PipeWireBusy",
                     "QuantumTheRoomMissedToo",
                     {{0.7, kQuantum}},
                     {},
                     {{0.7, kQuantum}},
                     {},
                     {},
                     kQuantum,
                     true,
                     true},
        // Beside a player's dropout of a tenth, which leaves the tone's end unjudged as long.
        RecordedCase{"PipeWireBusy", "FirstQuantumLostBesideADropout", {{0, kQuantum}}, {}, {}, {{2.0, kTenth}}, {},
                     kQuantum},
        RecordedCase{"PipeWireBusy", "EveryBlockExcused", {}, {}, missedThroughout(0, 3), {}, {}, 0, false},
        RecordedCase{"PipeWireDropout", "AsRecorded", {}, {}, {}, {}, {}},
        RecordedCase{
            "PipeWireDropout", "LostQuantum", {{0.7, kQuantum}}, {}, {}, {}, {{at(0.7), at(0.7) + kQuantum}}, kQuantum},
        // Beside the player's own dropout: 10 ms, lost at the start or taken out later.
        RecordedCase{"PipeWireDropout", "FirstTenMsLost", {{0, 480}}, {}, {}, {}, {}, 480},
        RecordedCase{"PipeWireDropout", "TenMsTakenOut", {}, {{0.7, 480}}, {}, {}, {}, 480}),
    [](const auto& info) { return info.param.recording + "_" + info.param.name; });

TEST_P(ToneHolesInARecordingTest, FindsEveryPieceTheTrackLostWhereTheToneWasHeard) {
  const RecordedCase& c = GetParam();
  const std::filesystem::path folder = VORN_TEST_RECORDINGS_DIR;
  Recorded r;
  r.track = testing::decodeFile(folder / (c.recording + "Track.flac"));
  r.room = testing::decodeFile(folder / (c.recording + "Room.flac"));
  const std::filesystem::path streamFile = folder / (c.recording + "Stream.flac");
  r.stream = std::filesystem::exists(streamFile) ? testing::decodeFile(streamFile) : r.track;
  // A recording cut out of the tone's middle is counted from its first frame.
  const auto onsetOf = [](const std::vector<std::int16_t>& samples) {
    return testing::toneBlockLevels(samples, 0, 1).at(0) > 0.25 ? std::optional<std::size_t>(0)
                                                                 : testing::onsetIndex(samples);
  };
  const auto trackOnset = onsetOf(r.track), roomOnset = onsetOf(r.room), streamOnset = onsetOf(r.stream);
  ASSERT_TRUE(trackOnset && roomOnset && streamOnset);
  r.trackOnset = *trackOnset;
  r.roomOnset = *roomOnset;
  r.streamOnset = *streamOnset;
  // The tone as the stream's monitor heard it stands for the tone as played.
  const std::size_t toneFrames = r.stream.size() - r.streamOnset;
  ASSERT_GE(toneFrames, at(1)) << "a second of the tone";
  for (const Cut& dropout : c.dropouts) silence(r.stream, r.streamOnset, dropout);
  std::vector<Cut> silencedInTrack = c.silencedInTrack, missedInRoom = c.missedInRoom;
  silencedInTrack.insert(silencedInTrack.end(), c.dropouts.begin(), c.dropouts.end());
  missedInRoom.insert(missedInRoom.end(), c.dropouts.begin(), c.dropouts.end());
  cut(r, silencedInTrack, c.removedFromTrack, missedInRoom, {}, onsetOf);

  const auto found = testing::findToneHoles(r.track, r.trackOnset, {&r.room, r.roomOnset}, {&r.stream, r.streamOnset},
                                            toneFrames, 0.5);

  EXPECT_NEAR(found.trackMedian, 0.5, 0.01);
  expectStretches(found.holes, c.expected);
  EXPECT_NEAR(static_cast<double>(found.shortBy), static_cast<double>(c.shortBy), testing::kShortByTolerance / 4);
  EXPECT_EQ(found.judgedEnough(), c.judgedEnough) << found.judged << " of " << found.toneBlocks << " blocks judged";
  EXPECT_EQ(found.lengthUnknown(), c.lengthUnknown) << "the room " << found.roomShortBy << " frames short";

  // A player's dropout was the stream's own; a piece silenced in the track alone was lost
  // on the way, the room's own misses notwithstanding.
  std::vector<Stretch> lost;
  for (const Cut& cut : c.silencedInTrack) {
    if (cut.at > 0 && cut.frames >= kToneBlockFrames) lost.push_back({cut.first(), cut.first() + cut.frames});
  }
  expectStretches(testing::findZeroRuns(r.track, r.trackOnset, {&r.stream, r.streamOnset}, toneFrames).lostOnTheWay,
                  lost);
}

}  // namespace
}  // namespace vorn
